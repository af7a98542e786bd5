// Commit: the whole context handed to the context's own data source.
#include "exchange/profile_exchange.h"
#include "module/trace.h"
#include "module/user_profile.h"

namespace VizAru {

// Refuses an empty name or a missing data source with RESULT_INVALID_ARG before taking the lock,
// and an unknown context with RESULT_NOT_FOUND; otherwise the caller gets SaveConfiguration's own
// result.
CFRESULT CUserProfile::commit(CFSTR context)
{
    const CCfString name = CCfString::copy_of(context);
    if (name.empty()) {
        trace::message(trace::kFailure, u"CUserProfile::Commit, SystemContext is empty");
        return RESULT_INVALID_ARG;
    }
    if (!data_source_initialized_.load()) {
        trace::message(trace::kFailure, u"CUserProfile::Commit, UserProfileDatasource is not initilalized");
        return RESULT_INVALID_ARG;
    }

    // Held until SaveConfiguration returns: found is a bare pointer into contexts_, and initialize
    // erases entries under this same lock, so letting go earlier could leave it dangling.
    WriteGuard guard(lock_);
    try {
        ProfileContext* found = find_context(contexts_, context);
        if (found == nullptr) {
            trace::with_argument(trace::kFailure, "CUserProfile::Commit, Context %1 not found", context);
            return RESULT_NOT_FOUND;
        }
        return SaveConfiguration(*found);
    } catch (const std::exception& error) {
        trace::with_exception(trace::kFailure, "CUserProfile::Commit failed, Exception: ", error);
        return RESULT_FAIL;
    }
}

}  // namespace VizAru
