// The states that the crash test's writer commits, one per round. Every value names its round,
// so a state read back tells which commit it came from, and a mix of two rounds shows at once.
// Consecutive rounds also differ in their number of users, so that commits add and remove users.
#ifndef USERPROFILE_TESTS_ROBUSTNESS_CRASH_STATES_H
#define USERPROFILE_TESTS_ROBUSTNESS_CRASH_STATES_H

#include <cstdint>
#include <optional>
#include <string>

#include "plugins/common/tests/profiles.h"
#include "userprofile/userprofile.h"

namespace crash_states {

using source_test::Keys;
using source_test::Users;
using source_test::Values;

// Large enough that a commit rewrites thousands of rows and takes a while. Sanitized builds run
// every call many times slower: a quarter of the users keeps their 200 kills within minutes,
// and a commit there still rewrites hundreds of rows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CRASH_STATES_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CRASH_STATES_SANITIZED 1
#endif
#endif
#ifdef CRASH_STATES_SANITIZED
constexpr int kMostUsers = 100;
#else
constexpr int kMostUsers = 400;
#endif
constexpr int kKeys = 3;
constexpr int kValues = 3;
constexpr const char16_t* kContext = u"CrashPlant";
constexpr const char16_t* kFoldedContext = u"crashplant";

int users_in(std::uint64_t round);
std::u16string user_name(int user);  // already folded
std::u16string key_name(int key);    // already folded
std::u16string value_text(std::uint64_t round, int user, int key, int value);
Users state(std::uint64_t round);

// The round that the first value of `users` names, if any; `users` is that round's state only
// when it also equals state(round).
std::optional<std::uint64_t> round_named_in(const Users& users);

// Brings the component's context to state(round) through the profile operations alone; the
// first failing result, or RESULT_OK.
CFRESULT enter(VizAru::IUserProfileComponent& component, const char16_t* context, std::uint64_t round);

}  // namespace crash_states

#endif  // USERPROFILE_TESTS_ROBUSTNESS_CRASH_STATES_H
