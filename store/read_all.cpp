// ReadAll: one user's whole profile as a tree of map objects, a snapshot the caller owns.
#include "exchange/profile_exchange.h"
#include "module/trace.h"
#include "module/user_profile.h"
#include "store/folded_name.h"

namespace VizAru {

CFRESULT CUserProfile::read_all(CFSTR context, CFSTR user, CfVariant* profile)
{
    const FoldedName user_name(user);
    if (user_name.empty()) {
        trace::message(trace::kFailure, u"CUserProfile::ReadAll, User is empty");
        return RESULT_INVALID_ARG;
    }
    if (profile == nullptr) return RESULT_NULL_POINTER;

    cf::unique_variant branch;
    {
        ReadGuard guard(lock_);
        ProfileContext* found = find_context(contexts_, context);
        if (found == nullptr) {
            trace::with_argument(trace::kFailure, "CUserProfile::ReadAll, Context %1 not found", context);
            return RESULT_NOT_FOUND;
        }
        const auto user_entry = found->users.find(user_name.probe());
        if (user_entry == found->users.end()) {
            trace::with_argument(trace::kFailure, "CUserProfile::ReadAll, User %1 not found", user);
            return RESULT_NOT_FOUND;
        }
        // Only the user's branch is built: it is exactly the entry that the whole context's
        // export would hold under the user's name, and it holds no pointer into the store.
        ExportUser(user_entry->second, branch.get());
    }
    // An output that cannot be cleared keeps its content, and the caller is told.
    CF_RETURN_IF_FAILED(CfVariantClear(profile));
    *profile = branch.detach();
    return RESULT_OK;
}

}  // namespace VizAru
