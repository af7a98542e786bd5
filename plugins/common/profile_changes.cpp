/*
 * Turns the difference between two trees, or an array of records, into one list of changes, and
 * plays such a list onto a store. Both sources give the same kind of list, so apply_changes() need
 * not know which one made it: it walks the list once, puts parents before children, and ends by
 * dropping users left without keys. No text is copied on the way, so the trees or records must
 * stay alive and unaltered until the writer has had its last call.
 */
#include "plugins/common/profile_changes.h"

#include <vector>

#include "cf/cf_core.h"

namespace profile_source {
namespace {

// The values of `key` under `user` in `users`, or null when the tree has no such key.
const Values* values_in(const Users& users, const Text& user, const Text& key)
{
    // A key that exists without values answers a pointer to an empty set, not null;
    // changes_between() relies on this to tell a new key from one that gains its first value.
    const auto found_user = users.find(user);
    if (found_user == users.end()) return nullptr;
    const auto found_key = found_user->second.find(key);
    return found_key != found_user->second.end() ? &found_key->second : nullptr;
}

TextView view_of(CFSTR s)
{
    return s != nullptr ? TextView(s, CfStringLen(s)) : TextView();
}

}  // namespace

ProfileChanges changes_between(const Users& seen, const Users& saved)
{
    // A text found in both trees gets no record. With u/k holding {a, b} in `seen` and {b, c} in
    // `saved`, the result is VALUE_ADDED c, then VALUE_REMOVED a, and no record for k itself.
    ProfileChanges changes;
    for (const auto& [user, keys] : saved) {
        if (seen.count(user) == 0) changes.push_back({USERPROFILE_USER_PRESENT, user, {}, {}});
        for (const auto& [key, values] : keys) {
            const Values* before = values_in(seen, user, key);
            if (before == nullptr) changes.push_back({USERPROFILE_KEY_PRESENT, user, key, {}});
            for (const Text& value : values)
                if (before == nullptr || before->count(value) == 0)
                    changes.push_back({USERPROFILE_VALUE_ADDED, user, key, value});
        }
    }
    // Held back so that key drops follow the last value removal and user drops follow the key
    // drops: a drop spares what still holds something, so a parent dropped too early would stay.
    ProfileChanges keys_gone;
    ProfileChanges users_gone;
    for (const auto& [user, keys] : seen) {
        for (const auto& [key, values] : keys) {
            const Values* after = values_in(saved, user, key);
            for (const Text& value : values)
                if (after == nullptr || after->count(value) == 0)
                    changes.push_back({USERPROFILE_VALUE_REMOVED, user, key, value});
            if (after == nullptr) keys_gone.push_back({USERPROFILE_KEY_DROPPED, user, key, {}});
        }
        if (saved.count(user) == 0) users_gone.push_back({USERPROFILE_USER_DROPPED, user, {}, {}});
    }
    changes.insert(changes.end(), keys_gone.begin(), keys_gone.end());
    changes.insert(changes.end(), users_gone.begin(), users_gone.end());
    return changes;
}

ProfileChanges changes_of(const UserProfileChange* records, uint32_t count)
{
    if (count != 0 && records == nullptr) throw InvalidTree("no change records");
    ProfileChanges changes;
    changes.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const UserProfileChange& record = records[i];
        const auto kind = static_cast<UserProfileChangeKind>(record.kind);
        bool needs_key = true;
        bool needs_value = false;
        // Handled before the name checks because a clear needs no names; any it carries are
        // ignored.
        if (kind == USERPROFILE_CONTEXT_CLEARED) {
            changes.push_back({kind, TextView(), TextView(), TextView()});
            continue;
        }
        switch (kind) {
        case USERPROFILE_USER_PRESENT:
        case USERPROFILE_USER_REMOVED:
        case USERPROFILE_USER_DROPPED: needs_key = false; break;
        case USERPROFILE_KEY_PRESENT:
        case USERPROFILE_KEY_REMOVED:
        case USERPROFILE_KEY_DROPPED: break;
        case USERPROFILE_VALUE_ADDED:
        case USERPROFILE_VALUE_REMOVED: needs_value = true; break;
        default: throw InvalidTree("a change record of an unknown kind");
        }
        // Null is tested before the length is asked for. User and key must not be empty, while a
        // value may be the empty string but not null.
        if (record.user == nullptr || CfStringLen(record.user) == 0 || (needs_key && record.key == nullptr) ||
            (needs_key && CfStringLen(record.key) == 0) || (needs_value && record.value == nullptr))
            throw InvalidTree("a change record without the names it needs");
        changes.push_back({kind, view_of(record.user), needs_key ? view_of(record.key) : TextView(),
                           needs_value ? view_of(record.value) : TextView()});
    }
    return changes;
}

void apply_changes(const ProfileChanges& changes, ChangeWriter& writer)
{
    // Records come grouped by user and key, so each parent is ensured once per group; anything
    // removed may take an ensured parent with it.
    bool user_ensured = false;
    bool key_ensured = false;
    TextView user;
    TextView key;
    auto ensure_user = [&](TextView wanted) {
        if (user_ensured && wanted == user) return;
        writer.put_user(wanted);
        user = wanted;
        user_ensured = true;
        // The same key name under another user is another key and has to be put again: u1/k
        // followed by u2/k calls put_key() twice.
        key_ensured = false;
    };
    auto ensure_key = [&](TextView wanted_user, TextView wanted_key) {
        ensure_user(wanted_user);
        if (key_ensured && wanted_key == key) return;
        writer.put_key(wanted_user, wanted_key);
        key = wanted_key;
        key_ensured = true;
    };
    // A user exists only while it holds a key, in the store as on every host: a user whose
    // records end with a key taken away may be left without keys (this host removed the key it
    // still had, another host its other keys) and goes at the end, if so. A user handed over
    // without keys (a whole tree may hold one) stays.
    std::vector<TextView> may_be_empty;
    // `pending` says that the last key put or taken in the current run of one user's records was
    // taken away. KEY_REMOVED k1 then KEY_PRESENT k2 ends with it false, so that run lists no user
    // for dropping.
    TextView group;
    bool grouped = false;
    bool pending = false;
    auto follow = [&](TextView of) {
        if (grouped && of == group) return;
        if (grouped && pending) may_be_empty.push_back(group);
        group = of;
        grouped = true;
        pending = false;
    };
    for (const Change& change : changes) {
        follow(change.user);
        switch (change.kind) {
        case USERPROFILE_USER_PRESENT: ensure_user(change.user); break;
        case USERPROFILE_KEY_PRESENT:
            ensure_key(change.user, change.key);
            pending = false;
            break;
        case USERPROFILE_VALUE_ADDED:
            ensure_key(change.user, change.key);
            writer.put_value(change.user, change.key, change.value);
            pending = false;
            break;
        case USERPROFILE_USER_REMOVED:
            writer.remove_user(change.user);
            user_ensured = key_ensured = false;
            pending = false;
            break;
        case USERPROFILE_USER_DROPPED:
            writer.drop_user(change.user);
            user_ensured = key_ensured = false;
            pending = false;
            break;
        case USERPROFILE_KEY_REMOVED:
            writer.remove_key(change.user, change.key);
            key_ensured = false;
            pending = true;
            break;
        case USERPROFILE_KEY_DROPPED:
            writer.drop_key(change.user, change.key);
            key_ensured = false;
            pending = true;
            break;
        // The key stays in place, so neither the ensured parents nor `pending` change.
        case USERPROFILE_VALUE_REMOVED: writer.remove_value(change.user, change.key, change.value); break;
        case USERPROFILE_CONTEXT_CLEARED:
            // Nothing of what came before is left to drop.
            writer.clear_context();
            user_ensured = key_ensured = false;
            may_be_empty.clear();
            grouped = pending = false;
            break;
        }
    }
    // An empty name ends the last run, which no following record would close.
    follow(TextView());
    if (pending && !group.empty()) may_be_empty.push_back(group);
    // A listed user may have gained a key in a later run, or be gone already: when two users with
    // keys vanish from a tree, their key drops come before their user drops, and both users are
    // dropped once more here. drop_user() has to cope with either case.
    for (const TextView emptied : may_be_empty) writer.drop_user(emptied);
}

bool clears_context(const ProfileChanges& changes)
{
    for (const Change& change : changes)
        if (change.kind == USERPROFILE_CONTEXT_CLEARED) return true;
    return false;
}

}  // namespace profile_source
