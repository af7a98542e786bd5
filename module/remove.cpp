// Remove, RemoveKey and RemoveUser: values, keys and users taken away from one context.
#include "module/trace.h"
#include "module/user_profile.h"
#include "module/value_argument.h"
#include "store/folded_name.h"

namespace VizAru {

// Takes a value, a key or a whole user out of one context. The three operations fold their names
// first and refuse empty ones, then hand change_user a callback that looks up the target and
// removes it, so lookup and removal happen in the same callback. A lookup fills a KeyPlace that
// the removal then uses. The helper here serves remove_key: it traces which of context, user or
// key is absent, and sets the context pointer as soon as the context is found, even if the user or
// key then is not.
CFRESULT CUserProfile::find_key(CFSTR context, CFSTR user, const FoldedName& user_name, const FoldedName& key_name,
                                KeyPlace* place, ProfileContext** in)
{
    ProfileContext* found = contexts_.find(context);
    if (found == nullptr) {
        trace::write(messages::kRemoveKeyNoContext, context);
        return RESULT_NOT_FOUND;
    }
    *in = found;
    switch (found->find_key(user_name, key_name, place)) {
    case Lookup::no_user:
        trace::write(messages::kRemoveKeyNoUser, user);
        return RESULT_NOT_FOUND;
    case Lookup::no_key:
        trace::write(messages::kRemoveKeyNoKey, key_name.text());
        return RESULT_NOT_FOUND;
    default:
        return RESULT_OK;
    }
}

CFRESULT CUserProfile::remove(CFSTR context, CFSTR user, CFSTR key, CfVariant* value)
{
    const FoldedName user_name(user);
    const FoldedName key_name(key);
    if (user_name.empty() || key_name.empty()) {
        trace::write(messages::kRemoveEmpty);
        return RESULT_INVALID_ARG;
    }
    // Checked after the names, so a call with an empty name and a null value answers
    // RESULT_INVALID_ARG; this answer is not traced.
    if (value == nullptr) return RESULT_NULL_POINTER;

    return change_user(context, user_name, [&](SourcedContext* found) -> CFRESULT {
        if (found == nullptr) {
            trace::write(messages::kRemoveNoContext, context);
            return RESULT_NOT_FOUND;
        }
        KeyPlace place;
        switch (found->find_key(user_name, key_name, &place)) {
        case Lookup::no_user:
            trace::write(messages::kRemoveNoUser, user);
            return RESULT_NOT_FOUND;
        case Lookup::no_key:
            trace::write(messages::kRemoveNoKey, key);
            return RESULT_NOT_FOUND;
        default:
            break;
        }

        if (tag_of_copy(*value) == CF_VT_STRING) {
            // A null string counts as the empty text, so it removes an empty value if the key
            // holds one.
            const CfChar* text = value->v.str != nullptr ? value->v.str : CCfString::empty_text();
            if (found->remove_value(place, text) == Lookup::no_value) {
                trace::write(messages::kRemoveNoValue, text);
                return RESULT_NOT_FOUND;
            }
            return RESULT_OK;
        }

        const ValueArgument argument = read_value_argument(*value);
        // Plain strings were answered above, so a value that still reads as single had another tag
        // and is turned down before anything is removed.
        if (argument.refused() || argument.form == ValueArgument::Form::single) {
            trace::write(messages::kRemoveWrongValueType);
            return RESULT_INVALID_ARG;
        }
        // No result is looked at, so listed values the key lacks go unreported. Removing Blue and
        // Red from a key holding just those two takes the key away as well.
        found->remove_values(place, argument.values);
        // The form is judged after the removal: RESULT_INVALID_ARG here does not mean that
        // remove_values was skipped.
        return argument.form == ValueArgument::Form::not_one_dimension ? RESULT_INVALID_ARG : RESULT_OK;
    });
}

CFRESULT CUserProfile::remove_key(CFSTR context, CFSTR user, CFSTR key)
{
    const FoldedName user_name(user);
    const FoldedName key_name(key);
    if (user_name.empty() || key_name.empty()) {
        trace::write(messages::kRemoveKeyEmpty);
        return RESULT_INVALID_ARG;
    }

    // The callback's own context argument goes unused, because find_key looks the context up again
    // and traces its absence.
    return change_user(context, user_name, [&](SourcedContext*) -> CFRESULT {
        KeyPlace place;
        ProfileContext* found = nullptr;
        CF_RETURN_IF_FAILED(find_key(context, user, user_name, key_name, &place, &found));
        found->remove_key(place);
        return RESULT_OK;
    });
}

CFRESULT CUserProfile::remove_user(CFSTR context, CFSTR user)
{
    const FoldedName user_name(user);
    if (user_name.empty()) {
        trace::write(messages::kRemoveUserEmpty);
        return RESULT_INVALID_ARG;
    }

    return change_user(context, user_name, [&](SourcedContext* found) -> CFRESULT {
        if (found == nullptr) {
            trace::write(messages::kRemoveUserNoContext, context);
            return RESULT_NOT_FOUND;
        }
        // Lookup and removal are one call here, so no KeyPlace is needed.
        if (found->remove_user(user_name) == Lookup::no_user) {
            trace::write(messages::kRemoveUserNoUser, user);
            return RESULT_NOT_FOUND;
        }
        return RESULT_OK;
    });
}

}  // namespace VizAru
