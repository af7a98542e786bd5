// What one host changed in a context, as records applied in order on top of what is stored now,
// so that hosts sharing one store do not undo each other's work. The records come either from
// the component itself (the change-set extension) or, for a host that hands over whole trees,
// from the difference between the tree this instance last loaded or saved and the one it is
// given.
#ifndef USERPROFILE_COMMON_PROFILE_CHANGES_H
#define USERPROFILE_COMMON_PROFILE_CHANGES_H

#include <string_view>
#include <vector>

#include "plugins/common/profile_tree.h"
#include "userprofile/change_set.h"

namespace profile_source {

using TextView = std::u16string_view;

// The texts point into what the records were made from, which must outlive them.
struct Change {
    UserProfileChangeKind kind;
    TextView user;
    TextView key;
    TextView value;
};
using ProfileChanges = std::vector<Change>;

// The whole-tree rule: additions first (parents before children), then removals of what the
// instance had seen (children first); a removed key or user goes only when it holds nothing
// any more, so that what others added meanwhile stays.
ProfileChanges changes_between(const Users& seen, const Users& saved);

// The component's records; throws InvalidTree for a kind it does not know or a missing name.
ProfileChanges changes_of(const UserProfileChange* records, uint32_t count);

// How a plug-in writes each change to its store. Parents are ensured by apply_changes() before
// a child is put.
class ChangeWriter {
public:
    virtual void put_user(TextView user) = 0;
    virtual void put_key(TextView user, TextView key) = 0;
    virtual void put_value(TextView user, TextView key, TextView value) = 0;
    virtual void remove_user(TextView user) = 0;  // with all it holds
    virtual void remove_key(TextView user, TextView key) = 0;
    virtual void remove_value(TextView user, TextView key, TextView value) = 0;
    virtual void drop_user(TextView user) = 0;  // only if it holds no key
    virtual void drop_key(TextView user, TextView key) = 0;
    // Every user of the context, with all it holds.
    virtual void clear_context() = 0;

protected:
    ~ChangeWriter() = default;
};

// A key that goes takes a user left without keys with it, at the end: a user exists only while
// it holds a key.
void apply_changes(const ProfileChanges& changes, ChangeWriter& writer);

// Whether the records clear the context: the commit then rewrites it whole.
bool clears_context(const ProfileChanges& changes);

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_PROFILE_CHANGES_H
