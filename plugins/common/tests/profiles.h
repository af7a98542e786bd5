// A context's profiles as the tests compare them: users, their keys, each key's values.
#ifndef USERPROFILE_COMMON_TESTS_PROFILES_H
#define USERPROFILE_COMMON_TESTS_PROFILES_H

#include <map>
#include <set>
#include <string>

namespace source_test {

using Values = std::set<std::u16string>;
using Keys = std::map<std::u16string, Values>;
using Users = std::map<std::u16string, Keys>;

}  // namespace source_test

#endif  // USERPROFILE_COMMON_TESTS_PROFILES_H
