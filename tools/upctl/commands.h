// One command carried out against the hosted component: output on success, one failure line on
// standard error otherwise.
#ifndef UPCTL_COMMANDS_H
#define UPCTL_COMMANDS_H

#include <string>

#include "tools/upctl/host.h"
#include "tools/upctl/invocation.h"
#include "tools/upctl/outcome.h"

namespace upctl {

struct Outcome {
    ExitStatus status = kSuccess;
    bool changed = false;  // something was changed in memory and awaits a commit
};

// `context` is the one the host was initialised with; `where` ends every failure's detail (the
// shell names the line there). Commits nothing: that is the caller's part.
Outcome run_command(Host& host, const std::string& context, const Command& command, const std::string& where = {});

}  // namespace upctl

#endif  // UPCTL_COMMANDS_H
