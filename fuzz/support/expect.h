// How a fuzz target reports a mismatch with its model or a leak: the finding is printed with
// the step of the run it came from, and the process aborts, which libFuzzer records as a crash
// together with the input that caused it.
#ifndef USERPROFILE_FUZZ_EXPECT_H
#define USERPROFILE_FUZZ_EXPECT_H

#include <string>

namespace fuzz {

[[noreturn]] void fail(const std::string& finding) noexcept;

inline void expect(bool holds, const char* finding) noexcept
{
    if (!holds) fail(finding);
}

// The step of the run being checked (an operation and its position), shown with a finding.
void set_step(const char* operation, int position) noexcept;

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_EXPECT_H
