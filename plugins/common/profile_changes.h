// What one plug-in instance changed in a context: the difference between the tree it last
// loaded or saved and the tree it is given to save. Only these changes are written, on top of
// what is stored now, so that hosts sharing one store do not undo each other's work.
#ifndef USERPROFILE_COMMON_PROFILE_CHANGES_H
#define USERPROFILE_COMMON_PROFILE_CHANGES_H

#include <vector>

#include "plugins/common/profile_tree.h"

namespace profile_source {

struct KeyPath {
    const Text* user;
    const Text* key;
};
struct ValuePath {
    const Text* user;
    const Text* key;
    const Text* value;
};

// Points into the two trees it was made from, which must outlive it.
struct ProfileChanges {
    std::vector<const Text*> users_added;
    std::vector<KeyPath> keys_added;
    std::vector<ValuePath> values_added;
    // Removals name only what the instance had seen: the seen values of a removed key or user
    // are in values_removed, the seen keys of a removed user in keys_removed. A removed key or
    // user goes only when it holds nothing any more, so what others added meanwhile stays.
    std::vector<ValuePath> values_removed;
    std::vector<KeyPath> keys_removed;
    std::vector<const Text*> users_removed;
};

ProfileChanges changes_between(const Users& seen, const Users& saved);

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_PROFILE_CHANGES_H
