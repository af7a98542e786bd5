// A context as the component keeps it: the store's profiles of the context, and beside them its
// own data source, the turn its commits take and the revision it last brought in.
#ifndef USERPROFILE_SOURCED_CONTEXT_H
#define USERPROFILE_SOURCED_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "cf/cf_handles.hpp"
#include "store/profile_context.h"
#include "store/profile_store.h"
#include "userprofile/change_set.h"
#include "userprofile/row_source.h"
#include "userprofile/source_sync.h"
#include "userprofile/user_source.h"
#include "userprofile/userprofile.h"

namespace VizAru {

struct SourcedContext final : ProfileContext {
    SourcedContext(const ParameterMap& given, IUserProfileDatasource* source) : ProfileContext(given), data_source(source)
    {
    }
    // The profiles go before the data source references, then the name and the parameters.
    ~SourcedContext() override { drop_profiles(); }

    cf::com_ptr<IUserProfileDatasource> data_source;
    // The same data source's change-set and sync interfaces, when it answers them.
    cf::com_ptr<IUserProfileChangeSink> change_sink;
    cf::com_ptr<IUserProfileSourceSync> source_sync;
    // Whether the change sink takes a record that clears the context, so that StartReplace can
    // hand the context over whole in one commit.
    bool takes_whole = false;
    cf::com_ptr<IUserProfileRowSource> row_source;
    // For a context whose users load when first touched (InitializeOnTouch).
    cf::com_ptr<IUserProfileUserSource> user_source;
    // Under the component's lock, and changed only with the commit turn held as well. While
    // `partial`, `touched` holds the folded names that an operation named so far (loaded, or
    // found not stored) and `users` only touched users, as loaded with this host's changes; the
    // change log names touched users only, so a change set is the whole commit.
    bool partial = false;
    std::set<CCfString, OrdinalLess> touched;
    // The data source's revision of the context that this host last brought in (0: the loaded one).
    std::atomic<uint64_t> revision{0};
    // Commits and refreshes of this context, and an Initialize replacing it (through its new data
    // source's Load), take turns here, outside the component's lock, so that readers and writers
    // go on while a data source works. Recursive: a data source may commit, refresh or
    // initialise the context again from inside its own call.
    std::recursive_mutex commit_turn;
};

using ContextStore = ProfileStore<SourcedContext>;

}  // namespace VizAru

#endif  // USERPROFILE_SOURCED_CONTEXT_H
