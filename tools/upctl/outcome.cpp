#include "tools/upctl/outcome.h"

#include <cstdio>

#include "tools/upctl/output.h"
#include "tools/upctl/trace_capture.h"

namespace upctl {
ExitStatus exit_status(CFRESULT result) noexcept
{
    if (CF_SUCCEEDED(result)) return kSuccess;
    if (result == RESULT_NOT_FOUND) return kNotFound;
    if (result == RESULT_INVALID_ARG) return kUsage;
    // The changes may or may not be stored: a script must not take it for either.
    if (result == RESULT_OUTCOME_UNKNOWN) return kOutcomeUnknown;
    return kFailure;
}

std::string failure_line(CFRESULT result, const std::string& detail)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    return std::string(CfResultWords(result)) + " (" + code + "): " + detail;
}

ExitStatus report_failure(CFRESULT result, const std::string& detail)
{
    // A failure of the store or the system says why; not-found and usage lines say it already.
    report_notices();
    const std::string reason = captured_reason();
    const ExitStatus status = exit_status(result);
    const bool with_reason = (status == kFailure || status == kOutcomeUnknown) && !reason.empty();
    const std::string line = failure_line(result, with_reason ? detail + ": " + reason : detail) + '\n';
    std::string unwritten;
    (void)output_written(unwritten);  // what was printed before the failure comes before it
    std::fputs(line.c_str(), stderr);
    return exit_status(result);
}

}  // namespace upctl
