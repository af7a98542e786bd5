// Add puts values under a user's key, creating the user and the key with their first value;
// Update replaces a key's values through RemoveKey and Add on the component's own interface.
#include "module/trace.h"
#include "module/user_profile.h"
#include "store/folded_name.h"
#include "store/value_argument.h"

namespace VizAru {
namespace {

// Everything that can fail is prepared first, the change recorded next; the store then changes
// in one step that cannot, so that an Add cut short by a failed allocation leaves the store as it
// was (a change recorded for nothing is dropped at the commit, which writes only what the store
// holds).
void store_values(UserMap& users, NamePool& key_names, ChangeLog* log, const FoldedName& user, const FoldedName& key,
                  const std::vector<CCfString>& values)
{
    if (values.empty()) return;  // a user and a key come only with a value
    const auto user_entry = users.find(user.probe());
    KeyMap* keys = user_entry != users.end() ? &user_entry->second : nullptr;
    const auto key_entry = keys != nullptr ? keys->find(key.probe()) : KeyMap::iterator();
    const bool key_exists = keys != nullptr && key_entry != keys->end();

    ValueMap updated = key_exists ? key_entry->second : ValueMap();
    std::vector<const CCfString*> added;
    for (const CCfString& value : values)
        if (updated.insert(value)) added.push_back(&value);

    const CCfString user_name = keys != nullptr ? user_entry->first : user.holder();
    // A key new to this user shares the record of the name that other users' keys hold.
    const CCfString key_name = key_exists ? key_entry->first : key_names.share_text(key.text());
    if (log != nullptr) {
        if (keys == nullptr) log->user_created(user_name);
        if (!key_exists) log->key_created(user_name, key_name);
        for (const CCfString* value : added) log->value_added(user_name, key_name, *value);
    }

    if (key_exists) {
        key_entry->second.swap(updated);
    } else if (keys != nullptr) {
        keys->emplace(key_name, std::move(updated));
    } else {
        KeyMap fresh;
        fresh.emplace(key_name, std::move(updated));
        users.emplace(user_name, std::move(fresh));
    }
}

}  // namespace

CFRESULT CUserProfile::add(CFSTR context, CFSTR user, CFSTR key, CfVariant* value)
{
    const FoldedName user_name(user);
    const FoldedName key_name(key);
    if (user_name.empty() || key_name.empty()) {
        trace::message(trace::kFailure, u"User or Key is empty");
        return RESULT_INVALID_ARG;
    }
    if (value == nullptr) return RESULT_NULL_POINTER;

    WriteGuard guard(lock_);
    ProfileContext* found = find_context(contexts_, context);
    if (found == nullptr) {
        trace::with_argument(trace::kFailure, "CUserProfile::Add, Context %1 not found", context);
        return RESULT_NOT_FOUND;
    }
    const ValueArgument argument = read_value_argument(*value);
    if (argument.refused()) {
        trace::message(trace::kFailure, u"Wrong value type, only CCfString or array of CCfString allowed");
        return RESULT_INVALID_ARG;
    }
    store_values(found->users, found->key_names, found->change_log(), user_name, key_name, argument.values);
    return RESULT_OK;
}

CFRESULT CUserProfile::update(CFSTR context, CFSTR user, CFSTR key, CfVariant* value)
{
    const FoldedName user_name(user);
    const FoldedName key_name(key);
    if (user_name.empty() || key_name.empty()) {
        trace::message(trace::kFailure, u"CUserProfile::Update, User or Key is empty");
        return RESULT_INVALID_ARG;
    }
    if (value == nullptr) return RESULT_NULL_POINTER;

    // A value that Add would refuse must not cost the key its values: the refusal is reported
    // after what RemoveKey would have reported for a missing context, user or key.
    if (read_value_argument(*value).refused()) {
        {
            WriteGuard guard(lock_);
            UserMap::iterator user_entry;
            KeyMap::iterator key_entry;
            ProfileContext* found = nullptr;
            const CFRESULT present = find_key(context, user, user_name, key_name, &user_entry, &key_entry, &found);
            if (CF_FAILED(present)) return present;
        }
        trace::message(trace::kFailure, u"Wrong value type, only CCfString or array of CCfString allowed");
        return RESULT_INVALID_ARG;
    }

    IUserProfileComponent& self = *this;
    const CFRESULT removed = self.RemoveKey(context, user, key);
    if (removed != RESULT_OK) return removed;
    CfVariant copy = *value;  // bitwise; the caller keeps the content and its ownership
    return self.Add(context, user, key, &copy);
}

}  // namespace VizAru
