// Trees of map objects as the component hands them out (ReadAll's user, the tree that Save
// receives), read back into plain lists and checked for the export's shape on the way: tag
// 0x19 at every object level, entries in the framework's name order, every operation of the
// map objects consistent with the others, a string value under every value's name.
#ifndef USERPROFILE_FUZZ_PROFILE_TREE_H
#define USERPROFILE_FUZZ_PROFILE_TREE_H

#include <utility>
#include <vector>

#include "fuzz/support/profile_model.h"

namespace fuzz {

struct ExportedValue {
    Text name;  // the entry's name
    Text text;  // the string the entry holds
    bool operator==(const ExportedValue& other) const { return name == other.name && text == other.text; }
};
using ExportedKeys = std::vector<std::pair<Text, std::vector<ExportedValue>>>;
using ExportedUsers = std::vector<std::pair<Text, ExportedKeys>>;

// What the export of the model's keys and users must look like.
ExportedKeys expected_keys(const KeySet& keys);
ExportedUsers expected_users(const UserSet& users);

// The tree a variant holds; fails the run, naming `what`, when it is not the export's shape.
ExportedKeys read_keys(const CfVariant& user, const char* what);
ExportedUsers read_users(const CfVariant& root, const char* what);

void expect_same(const ExportedKeys& actual, const ExportedKeys& expected, const char* what);
void expect_same(const ExportedUsers& actual, const ExportedUsers& expected, const char* what);

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_PROFILE_TREE_H
