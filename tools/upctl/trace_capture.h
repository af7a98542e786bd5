// Failure reasons without trace lines. Below level 2 upctl shows no trace line, yet the reason
// of a failure (disk full, read-only, locked, server gone, a data source not found) lives only
// in the level-2 line that the failing library writes. Those lines then go to a file of this
// run's own, owner-only in a private folder, and the failure line takes the latest reason.
#ifndef UPCTL_TRACE_CAPTURE_H
#define UPCTL_TRACE_CAPTURE_H

#include <string>

namespace upctl {

// Starts the capture: CF_TRACE_FILE names the private file and the level becomes 2. Without a
// private folder nothing changes. The folder is removed when the program ends.
void capture_failure_reasons();

// The message of the latest level-2 line written since the last call, preferring a library's
// own over the component's (which only says that the call failed); empty when none.
std::string captured_reason();

// Writes the level-2 lines that begin "warning: " (a plug-in's word for something the user should
// know, such as an unencrypted connection to another host) written since the last call on
// standard error, each as it is; they are never a failure's reason.
void pass_on_captured_warnings();

}  // namespace upctl

#endif  // UPCTL_TRACE_CAPTURE_H
