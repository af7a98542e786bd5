// Silences the trace library for a scope. The calls that find out what a failure was missing
// fail by design; their trace lines would only repeat the failure being reported.
#ifndef UPCTL_QUIET_TRACE_H
#define UPCTL_QUIET_TRACE_H

#include <cstdint>

namespace upctl {

class QuietTrace {
public:
    QuietTrace() noexcept;
    ~QuietTrace();
    QuietTrace(const QuietTrace&) = delete;
    QuietTrace& operator=(const QuietTrace&) = delete;

private:
    uint32_t saved_ = 0;
};

}  // namespace upctl

#endif  // UPCTL_QUIET_TRACE_H
