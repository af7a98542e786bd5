// StartReplace: the context emptied here, to be filled by the host and handed over whole at the
// next Commit, in one commit of the data source that clears what it stores first. So a restore
// is one commit of the whole context: of two hosts restoring at once, the later commit wins
// whole instead of the two merging user by user.
#include "module/trace.h"
#include "module/user_profile.h"

namespace VizAru {

CFRESULT CUserProfile::start_replace(CFSTR context)
{
    if (CCfString::copy_of(context).empty()) {
        trace::write(messages::kReplaceEmpty);
        return RESULT_INVALID_ARG;
    }
    if (!data_source_initialized_.load()) {
        trace::write(messages::kReplaceNotInitialized);
        return RESULT_INVALID_ARG;
    }
    // In turn with commits and refreshes, as they change what the log hands over.
    // The context outlives its turn.
    std::shared_ptr<SourcedContext> found;
    std::unique_lock<std::recursive_mutex> turn;
    found = context_for_commit(context, turn);
    if (!found) {
        trace::write(messages::kReplaceNoContext, context);
        return RESULT_NOT_FOUND;
    }
    // What a data source cannot do is an answer, not a failure: a host asks to find out.
    if (!found->change_sink || !found->takes_whole) return RESULT_NO_INTERFACE;
    UserMap away;  // let go of after the lock
    {
        WriteGuard guard(lock_);
        if (!found->start_replace(away)) return RESULT_NO_INTERFACE;
    }
    return RESULT_OK;
}

}  // namespace VizAru
