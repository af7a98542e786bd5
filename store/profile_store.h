// ProfileStore: the contexts of one component under their folded names. Each entry is a
// ProfileContext, or a type of the caller's that is one and carries what the caller keeps per
// context beside the profiles. Not locked: the owner holds its lock around every call.
#ifndef USERPROFILE_PROFILE_STORE_H
#define USERPROFILE_PROFILE_STORE_H

#include <map>
#include <memory>
#include <type_traits>

#include "framework/cxx/cf_string.h"
#include "store/folded_name.h"
#include "store/profile_context.h"

namespace VizAru {

template <class Context>
class ProfileStore {
    static_assert(std::is_base_of_v<ProfileContext, Context>, "a store entry is a ProfileContext");

public:
    // Shared, so that a commit in flight keeps its context alive while Initialize replaces it.
    using ContextMap = std::map<CCfString, std::shared_ptr<Context>, OrdinalLess>;

    ProfileStore() = default;
    ProfileStore(const ProfileStore&) = delete;
    ProfileStore& operator=(const ProfileStore&) = delete;
    ~ProfileStore() { clear(); }

    // Finds a context by any letter case of its name; null when it was never entered. Readers on
    // many threads find contexts at once: the shared count is not touched here.
    Context* find(CFSTR name) const
    {
        const auto found = entry(name);
        return found != contexts_.end() ? found->second.get() : nullptr;
    }
    std::shared_ptr<Context> find_shared(CFSTR name) const
    {
        const auto found = entry(name);
        return found != contexts_.end() ? found->second : nullptr;
    }

    // Takes the context of this folded name out of the store (a commit in flight keeps it).
    void erase(const CCfString& folded) { contexts_.erase(folded); }
    // Enters a context under its folded name, unless one of that name is there already.
    void enter(const CCfString& folded, std::shared_ptr<Context> context)
    {
        contexts_.emplace(folded, std::move(context));
    }

    // Every context goes in key order, each taking its profiles with it, then the entries.
    void clear() noexcept
    {
        for (auto& entry : contexts_) entry.second.reset();
        contexts_.clear();
    }

private:
    // Found by the folded text itself, so that finding a context makes no string.
    typename ContextMap::const_iterator entry(CFSTR name) const
    {
        const FoldedName folded(name);
        if (folded.empty()) return contexts_.end();
        return contexts_.find(folded.probe());
    }

    ContextMap contexts_;
};

}  // namespace VizAru

#endif  // USERPROFILE_PROFILE_STORE_H
