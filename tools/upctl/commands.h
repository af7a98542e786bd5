// One command carried out against the hosted component: output on success, one failure line on
// standard error otherwise.
#ifndef UPCTL_COMMANDS_H
#define UPCTL_COMMANDS_H

#include <string>

#include "tools/upctl/invocation.h"
#include "tools/upctl/outcome.h"
#include "tools/upctl/session.h"

namespace upctl {

struct Outcome {
    ExitStatus status = kSuccess;
    bool changed = false;  // something was changed in memory and awaits a commit
};

// `where` ends every failure's detail (the shell names the line there). Commits only for the
// commit command, and then loads the context afresh.
Outcome run_command(Session& session, const Command& command, const std::string& where = {});

}  // namespace upctl

#endif  // UPCTL_COMMANDS_H
