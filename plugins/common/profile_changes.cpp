#include "plugins/common/profile_changes.h"

namespace profile_source {
namespace {

// The values of `key` under `user` in `users`, or null when the tree has no such key.
const Values* values_in(const Users& users, const Text& user, const Text& key)
{
    const auto found_user = users.find(user);
    if (found_user == users.end()) return nullptr;
    const auto found_key = found_user->second.find(key);
    return found_key != found_user->second.end() ? &found_key->second : nullptr;
}

}  // namespace

ProfileChanges changes_between(const Users& seen, const Users& saved)
{
    ProfileChanges changes;
    for (const auto& [user, keys] : saved) {
        if (seen.count(user) == 0) changes.users_added.push_back(&user);
        for (const auto& [key, values] : keys) {
            const Values* before = values_in(seen, user, key);
            if (before == nullptr) changes.keys_added.push_back({&user, &key});
            for (const Text& value : values)
                if (before == nullptr || before->count(value) == 0) changes.values_added.push_back({&user, &key, &value});
        }
    }
    for (const auto& [user, keys] : seen) {
        for (const auto& [key, values] : keys) {
            const Values* after = values_in(saved, user, key);
            for (const Text& value : values)
                if (after == nullptr || after->count(value) == 0) changes.values_removed.push_back({&user, &key, &value});
            if (after == nullptr) changes.keys_removed.push_back({&user, &key});
        }
        if (saved.count(user) == 0) changes.users_removed.push_back(&user);
    }
    return changes;
}

}  // namespace profile_source
