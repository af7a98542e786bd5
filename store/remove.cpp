// Remove, RemoveKey and RemoveUser: values, keys and users taken away from one context.
#include "module/trace.h"
#include "module/user_profile.h"
#include "store/folded_name.h"
#include "store/value_argument.h"

namespace VizAru {
namespace {

// After the array form of Remove: no key without values and no user without keys is left
// behind by it. The log has recorded both drops already (a drop of what is still there is not
// written), so that erasing cannot fail after it.
void erase_if_empty(UserMap& users, UserMap::iterator user_entry, const FoldedName& key_name)
{
    KeyMap& keys = user_entry->second;
    const auto key_entry = keys.find(key_name.probe());
    // A key that still holds values stays, and then its user stays too, because the user's key map
    // is not empty.
    if (key_entry != keys.end() && key_entry->second.empty()) keys.erase(key_entry);
    if (keys.empty()) users.erase(user_entry);
}

}  // namespace

// Walks from context to user to key and stops with RESULT_NOT_FOUND at the first miss. The caller
// must hold the lock exclusively from before this call until it has finished with the results,
// since both iterators and the context pointer lead straight into the store. They may be used only
// after RESULT_OK: when the user is missing, for instance, the key iterator is never set.
CFRESULT CUserProfile::find_key(CFSTR context, CFSTR user, const FoldedName& user_name, const FoldedName& key_name,
                                UserMap::iterator* user_entry, KeyMap::iterator* key_entry, ProfileContext** in)
{
    ProfileContext* found = find_context(contexts_, context);
    if (found == nullptr) {
        trace::with_argument(trace::kFailure, "CUserProfile::RemoveKey, Context %1 not found", context);
        return RESULT_NOT_FOUND;
    }
    *in = found;
    *user_entry = found->users.find(user_name.probe());
    if (*user_entry == found->users.end()) {
        trace::with_argument(trace::kFailure, "CUserProfile::RemoveKey, User %1 not found", user);
        return RESULT_NOT_FOUND;
    }
    *key_entry = (*user_entry)->second.find(key_name.probe());
    if (*key_entry == (*user_entry)->second.end()) {
        trace::with_text(trace::kFailure, "CUserProfile::RemoveKey, Key %1 not found", key_name.text());
        return RESULT_NOT_FOUND;
    }
    return RESULT_OK;
}

// Takes away either one value, given as a string, or several, given as an array, and the two forms
// differ. The string form reports a value that is not stored and keeps a key it has emptied. The
// array form passes over values that are not stored, then drops the key if it is empty and the
// user if no key is left.
CFRESULT CUserProfile::remove(CFSTR context, CFSTR user, CFSTR key, CfVariant* value)
{
    const FoldedName user_name(user);
    const FoldedName key_name(key);
    if (user_name.empty() || key_name.empty()) {
        trace::message(trace::kFailure, u"CUserProfile::Remove, User or Key is empty");
        return RESULT_INVALID_ARG;
    }
    if (value == nullptr) return RESULT_NULL_POINTER;

    // Held to the end, so that lookup, log entry and erasure are one step to other threads and the
    // iterators stay valid in between.
    WriteGuard guard(lock_);
    ProfileContext* found = find_context(contexts_, context);
    if (found == nullptr) {
        trace::with_argument(trace::kFailure, "CUserProfile::Remove, Context %1 not found", context);
        return RESULT_NOT_FOUND;
    }
    UserMap& users = found->users;
    const auto user_entry = users.find(user_name.probe());
    if (user_entry == users.end()) {
        trace::with_argument(trace::kFailure, "CUserProfile::Remove, User %1 not found", user);
        return RESULT_NOT_FOUND;
    }
    const auto key_entry = user_entry->second.find(key_name.probe());
    if (key_entry == user_entry->second.end()) {
        trace::with_argument(trace::kFailure, "CUserProfile::Key, User %1 not found", key);
        return RESULT_NOT_FOUND;
    }
    ValueMap& values = key_entry->second;

    if (tag_of_copy(*value) == CF_VT_STRING) {
        // One value: a key that loses its last value stays, holding none.
        const CfChar* text = value->v.str != nullptr ? value->v.str : CCfString::empty_text();
        // A null string was turned into the empty text above, so it removes a stored empty value
        // if there is one. Unlike the user and key names, the text is not folded here.
        const auto stored = values.find(OrdinalText{text});
        if (stored == values.end()) {
            trace::with_text(trace::kMilder, "CUserProfile::Remove, Value %1 not found", text);
            return RESULT_NOT_FOUND;
        }
        // Logged before the erasure because the log is given the stored element itself, which is
        // gone afterwards. A context without a change log skips this and only loses the value.
        if (ChangeLog* log = found->change_log()) log->value_removed(user_entry->first, key_entry->first, *stored);
        values.erase(OrdinalText{text});
        return RESULT_OK;
    }

    // The argument is read in full before anything changes, so a refused one leaves both store and
    // log as they were.
    const ValueArgument argument = read_value_argument(*value);
    if (argument.refused() || argument.form == ValueArgument::Form::single) {
        trace::message(trace::kFailure,
                       u"CUserProfile::Remove, Wrong value type, only CCfString or array of CCfString allowed");
        return RESULT_INVALID_ARG;
    }
    if (ChangeLog* log = found->change_log()) {
        // The first pass only logs, and only values that are really stored; the erasing waits
        // until the whole log is written, so a failure while logging leaves the stored values in
        // place.
        for (const CCfString& text : argument.values) {
            const auto stored = values.find(text);
            if (stored != values.end()) log->value_removed(user_entry->first, key_entry->first, *stored);
        }
        // Drops are written only for what is gone by the commit.
        log->key_dropped(user_entry->first, key_entry->first);
        log->user_dropped(user_entry->first);
    }
    // Erasing a text that is not stored does nothing, so missing or repeated entries in the array
    // need no check.
    for (const CCfString& text : argument.values) values.erase(text);
    // With values a and b stored, an array of both empties the key, which then goes, and the user
    // with it if that was the last key. An array of a alone leaves b, the key and the user. The
    // reference to the values must not be used after this call.
    erase_if_empty(users, user_entry, key_name);
    // An argument of the not_one_dimension form is not turned away earlier, so logging, erasing
    // and tidying have already run when the caller gets RESULT_INVALID_ARG.
    return argument.form == ValueArgument::Form::not_one_dimension ? RESULT_INVALID_ARG : RESULT_OK;
}

CFRESULT CUserProfile::remove_key(CFSTR context, CFSTR user, CFSTR key)
{
    const FoldedName user_name(user);
    const FoldedName key_name(key);
    if (user_name.empty() || key_name.empty()) {
        trace::message(trace::kFailure, u"CUserProfile::RemoveKey, User or Key is empty");
        return RESULT_INVALID_ARG;
    }

    WriteGuard guard(lock_);
    UserMap::iterator user_entry;
    KeyMap::iterator key_entry;
    ProfileContext* found = nullptr;
    CF_RETURN_IF_FAILED(find_key(context, user, user_name, key_name, &user_entry, &key_entry, &found));
    // The names passed to the log are the map's own keys, so both entries must be written before
    // the erasures below destroy them.
    if (ChangeLog* log = found->change_log()) {
        log->key_removed(user_entry->first, key_entry->first);
        log->user_dropped(user_entry->first);
    }
    user_entry->second.erase(key_entry);
    // Erasing a key leaves the iterator to its user valid. A user with two keys survives the first
    // removal and goes with the second.
    if (user_entry->second.empty()) found->users.erase(user_entry);
    return RESULT_OK;
}

// Removes a user with all keys and values in one erasure, under the exclusive lock. The log gets a
// single entry for the whole user, not one for each key, and a user that is not there is reported
// without touching the log.
CFRESULT CUserProfile::remove_user(CFSTR context, CFSTR user)
{
    const FoldedName user_name(user);
    if (user_name.empty()) {
        trace::message(trace::kFailure, u"CUserProfile::RemoveUser, User is empty");
        return RESULT_INVALID_ARG;
    }

    WriteGuard guard(lock_);
    ProfileContext* found = find_context(contexts_, context);
    if (found == nullptr) {
        trace::with_argument(trace::kFailure, "CUserProfile::RemoveUser, Context %1 not found", context);
        return RESULT_NOT_FOUND;
    }
    const auto user_entry = found->users.find(user_name.probe());
    if (user_entry == found->users.end()) {
        trace::with_argument(trace::kFailure, "CUserProfile::RemoveUser, User %1 not found", user);
        return RESULT_NOT_FOUND;
    }
    // Written first, while the user's stored name still exists to be passed on.
    if (ChangeLog* log = found->change_log()) log->user_removed(user_entry->first);
    found->users.erase(user_entry);
    return RESULT_OK;
}

}  // namespace VizAru
