// The in-memory store: contexts, users, keys and values as ordered maps under the ordinal
// order of their (folded, for contexts, users and keys) names.
#ifndef USERPROFILE_PROFILE_CONTEXT_H
#define USERPROFILE_PROFILE_CONTEXT_H

#include <map>
#include <memory>

#include "cf/cf_handles.hpp"
#include "store/cf_string.h"
#include "store/value_set.h"
#include "userprofile/userprofile.h"

namespace VizAru {

using ValueMap = ValueSet;
using KeyMap = std::map<CCfString, ValueMap, OrdinalLess>;
using UserMap = std::map<CCfString, KeyMap, OrdinalLess>;
using ParameterMap = std::map<CCfString, CCfString, OrdinalLess>;

// One system context: its parameters, its name as the data source knows it, its own data
// source and its users. Members are destroyed in reverse order: users first, then the data
// source reference, the name and the parameters.
struct ProfileContext {
    ProfileContext(const ParameterMap& given, IUserProfileDatasource* source);
    ProfileContext(const ProfileContext&) = delete;
    ProfileContext& operator=(const ProfileContext&) = delete;

    ParameterMap parameters;
    CCfString name;
    cf::com_ptr<IUserProfileDatasource> data_source;
    UserMap users;
};

using ContextMap = std::map<CCfString, std::unique_ptr<ProfileContext>, OrdinalLess>;

// Finds a context by any letter case of its name; null when it was never entered.
ProfileContext* find_context(ContextMap& contexts, CFSTR name);

// "ConfigFile": the parameter whose value is the system context name. Made afresh for each use,
// so that no framework string outlives the calls that need it.
CCfString config_file_parameter();

}  // namespace VizAru

#endif  // USERPROFILE_PROFILE_CONTEXT_H
