// A context's profiles as the data-source plug-ins work with them: users, their keys, each
// key's values, every name and value the exact sequence of 16-bit units it arrived as.
#ifndef USERPROFILE_COMMON_PROFILE_TREE_H
#define USERPROFILE_COMMON_PROFILE_TREE_H

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "cf/cf_types.h"
#include "framework/cxx/text_of.h"

namespace profile_source {

using Text = std::u16string;
using Values = std::set<Text>;
using Keys = std::map<Text, Values>;
using Users = std::map<Text, Keys>;

// A tree that Save was handed does not have the profile exchange shape; becomes
// RESULT_INVALID_ARG at the interface.
class InvalidTree : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

using cf::text_of;

// Reads the exchange shape held by `tree`: a map object (tag 0x19 or 0x35, by reference
// allowed) of users, each a map object of keys, each a map object whose entry names are the
// key's values. Takes no reference that outlives the call; throws InvalidTree.
Users read_tree(const CfVariant& tree);

// Fills the empty variant `out` with the exchange shape of `users` (tag 0x19, one reference
// for the receiver), built with the shared map-object class.
void write_tree(const Users& users, CfVariant* out);

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_PROFILE_TREE_H
