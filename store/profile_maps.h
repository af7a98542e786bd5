// The profiles of one context: users → keys → values, each level ordered by the ordinal order
// of its (folded, for users and keys that came through the operations) names.
#ifndef USERPROFILE_PROFILE_MAPS_H
#define USERPROFILE_PROFILE_MAPS_H

#include <map>

#include "framework/cxx/cf_string.h"
#include "store/value_set.h"

namespace VizAru {

using KeyMap = std::map<CCfString, ValueSet, OrdinalLess>;
using UserMap = std::map<CCfString, KeyMap, OrdinalLess>;

}  // namespace VizAru

#endif  // USERPROFILE_PROFILE_MAPS_H
