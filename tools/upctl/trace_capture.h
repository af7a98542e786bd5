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

// Level-2 lines that are no failure but news for the user are written to standard error by
// this, once each, from the captured lines, and are never a failure's reason: a plug-in's
// warnings (lines that begin "warning: ", such as an unencrypted connection to another host),
// a data source's notices (their reason holds "notice: ", as when the database file was
// replaced and opened again) and the plug-in registry's lines that were skipped. With trace
// lines shown they are there already.
void report_notices();

}  // namespace upctl

#endif  // UPCTL_TRACE_CAPTURE_H
