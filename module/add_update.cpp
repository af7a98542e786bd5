// Add puts values under a user's key, creating the user and the key with their first value;
// Update replaces a key's values through RemoveKey and Add on the component's own interface.
#include "module/trace.h"
#include "module/user_profile.h"
#include "module/value_argument.h"
#include "store/folded_name.h"

namespace VizAru {

CFRESULT CUserProfile::add(CFSTR context, CFSTR user, CFSTR key, CfVariant* value)
{
    const FoldedName user_name(user);
    const FoldedName key_name(key);
    if (user_name.empty() || key_name.empty()) {
        trace::write(messages::kAddEmpty);
        return RESULT_INVALID_ARG;
    }
    if (value == nullptr) return RESULT_NULL_POINTER;

    return change_user(context, user_name, [&](SourcedContext* found) -> CFRESULT {
        if (found == nullptr) {
            trace::write(messages::kAddNoContext, context);
            return RESULT_NOT_FOUND;
        }
        const ValueArgument argument = read_value_argument(*value);
        if (argument.refused()) {
            trace::write(messages::kWrongValueType);
            return RESULT_INVALID_ARG;
        }
        found->add(user_name, key_name, argument.values);
        return RESULT_OK;
    });
}

CFRESULT CUserProfile::update(CFSTR context, CFSTR user, CFSTR key, CfVariant* value)
{
    const FoldedName user_name(user);
    const FoldedName key_name(key);
    if (user_name.empty() || key_name.empty()) {
        trace::write(messages::kUpdateEmpty);
        return RESULT_INVALID_ARG;
    }
    if (value == nullptr) return RESULT_NULL_POINTER;

    // A value that Add would refuse must not cost the key its values: the refusal is reported
    // after what RemoveKey would have reported for a missing context, user or key.
    if (read_value_argument(*value).refused()) {
        CF_RETURN_IF_FAILED(change_user(context, user_name, [&](SourcedContext*) -> CFRESULT {
            KeyPlace place;
            ProfileContext* found = nullptr;
            return find_key(context, user, user_name, key_name, &place, &found);
        }));
        trace::write(messages::kWrongValueType);
        return RESULT_INVALID_ARG;
    }

    IUserProfileComponent& self = *this;
    const CFRESULT removed = self.RemoveKey(context, user, key);
    if (removed != RESULT_OK) return removed;
    CfVariant copy = *value;  // bitwise; the caller keeps the content and its ownership
    return self.Add(context, user, key, &copy);
}

}  // namespace VizAru
