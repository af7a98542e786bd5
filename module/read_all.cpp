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
        trace::write(messages::kReadAllEmpty);
        return RESULT_INVALID_ARG;
    }
    if (profile == nullptr) return RESULT_NULL_POINTER;

    cf::unique_variant branch;
    for (;;) {
        {
            ReadGuard guard(lock_);
            const SourcedContext* found = contexts_.find(context);
            if (found == nullptr) {
                trace::write(messages::kReadAllNoContext, context);
                return RESULT_NOT_FOUND;
            }
            if (!found->partial || found->touched.count(user_name.probe()) != 0) {
                const KeyMap* keys = found->find_user(user_name);
                if (keys == nullptr) {
                    trace::write(messages::kReadAllNoUser, user);
                    return RESULT_NOT_FOUND;
                }
                // Only the user's branch is built: it is exactly the entry that the whole
                // context's export would hold under the user's name, and it holds no pointer
                // into the store.
                export_user(*keys, branch.get());
                break;
            }
        }
        // As Read: a user not read before in a context that loads users when first read.
        const CFRESULT touched = touch_user(context, user_name);
        if (CF_FAILED(touched)) return touched;
    }
    // An output that cannot be cleared keeps its content, and the caller is told.
    CF_RETURN_IF_FAILED(CfVariantClear(profile));
    *profile = branch.detach();
    return RESULT_OK;
}

}  // namespace VizAru
