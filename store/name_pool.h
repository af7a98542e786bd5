// NamePool: the key names of one context, each distinct name once. Key names repeat across users
// (every user has "language"), so a key that is imported or added shares the record, and with it
// the framework string, of an equal name already pooled instead of storing the text again: at
// 20 keys of 2 values per user that is about 40 bytes per stored value. Nothing outside the store
// sees the difference: names handed out are new strings made from the stored text, and a change
// set lends the data source a handle of exactly the units that the name holds.
#ifndef USERPROFILE_NAME_POOL_H
#define USERPROFILE_NAME_POOL_H

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "framework/cxx/cf_string.h"

namespace VizAru {

class NamePool {
public:
    // The pooled holder whose string holds exactly the `length` units at `units`; empty when
    // there is none (a name is shared only when every unit, past any zero, is the same).
    CCfString find(const CfChar* units, uint32_t length) const noexcept
    {
        if (units == nullptr) return {};
        const auto found = names_.find(OrdinalText{units});
        if (found == names_.end() || found->length() != length) return {};
        if (!std::equal(units, units + length, found->text())) return {};
        return *found;
    }

    // Pools `made` unless a name of its zero-terminated text is pooled already, and gives it back.
    // Strong guarantee: when pooling fails for want of memory nothing has changed.
    CCfString keep(CCfString made)
    {
        if (!made.has_record() || made.handle() == nullptr) return made;
        prune_if_grown();
        const auto at = names_.lower_bound(made);
        if (at != names_.end() && ordinal_equal(*at, made)) return made;
        names_.insert(at, made);
        return made;
    }

    // For a name of zero-terminated text (a folded name): the pooled holder, or a new one, pooled.
    CCfString share_text(const CfChar* text)
    {
        CCfString found = find(text, static_cast<uint32_t>(std::char_traits<CfChar>::length(text)));
        if (found.has_record()) return found;
        return keep(CCfString::from_text(text));
    }

    void swap(NamePool& other) noexcept
    {
        names_.swap(other.names_);
        std::swap(kept_at_prune_, other.kept_at_prune_);
    }
    std::size_t size() const noexcept { return names_.size(); }

private:
    // Names whose keys all went are held by the pool alone; they go once the pool has doubled
    // since it was last pruned, so that pruning costs O(1) per name pooled. Only the component's
    // exclusive holders reach the pool, and a holder that the pool alone keeps cannot be copied
    // by anyone else meanwhile.
    void prune_if_grown() noexcept
    {
        if (names_.size() < std::max<std::size_t>(kFirstPrune, 2 * kept_at_prune_)) return;
        for (auto at = names_.begin(); at != names_.end();)
            at = at->share_count() == 1 ? names_.erase(at) : std::next(at);
        kept_at_prune_ = names_.size();
    }
    static constexpr std::size_t kFirstPrune = 64;

    std::set<CCfString, OrdinalLess> names_;
    std::size_t kept_at_prune_ = 0;
};

}  // namespace VizAru

#endif  // USERPROFILE_NAME_POOL_H
