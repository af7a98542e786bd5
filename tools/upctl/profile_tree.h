// Profiles as the tool handles them: users, their keys and each key's values, in the order in
// which the component's map objects list them, read from the exchanged tree of map objects.
#ifndef UPCTL_PROFILE_TREE_H
#define UPCTL_PROFILE_TREE_H

#include <string>
#include <vector>

#include "cf/cf_result.h"

namespace upctl {

struct KeyValues {
    std::string key;
    std::vector<std::string> values;
};
using Profile = std::vector<KeyValues>;

struct UserProfile {
    std::string user;
    Profile keys;
};
using ContextProfiles = std::vector<UserProfile>;

// One user's map (keys -> values) as ReadAll hands it out; RESULT_FAIL when the variant does
// not hold that shape.
CFRESULT read_profile(const CfVariant& user_map, Profile& out);
// A whole context (users -> keys -> values) as a data source's Load answers it.
CFRESULT read_context(const CfVariant& root, ContextProfiles& out);

}  // namespace upctl

#endif  // UPCTL_PROFILE_TREE_H
