// How a result leaves the tool: the exit status and the one line that names a failure.
#ifndef UPCTL_OUTCOME_H
#define UPCTL_OUTCOME_H

#include <string>

#include "cf/cf_result.h"

namespace upctl {

enum ExitStatus : int { kSuccess = 0, kNotFound = 1, kUsage = 2, kFailure = 3, kOutcomeUnknown = 4 };

ExitStatus exit_status(CFRESULT result) noexcept;

// "<what> (0x%08X): <detail>", for instance "not found (0x8000001C): user alice".
std::string failure_line(CFRESULT result, const std::string& detail);

// Writes failure_line to standard error and returns the exit status of `result`.
ExitStatus report_failure(CFRESULT result, const std::string& detail);

}  // namespace upctl

#endif  // UPCTL_OUTCOME_H
