// `upctl serve`: a page for administrators over the same host code as the other commands.
#ifndef UPCTL_SERVE_H
#define UPCTL_SERVE_H

#include "tools/upctl/invocation.h"

namespace upctl {

// Serves until the process is ended; the exit status when it cannot start or stops failing.
int run_serve(const Invocation& invocation);

}  // namespace upctl

#endif  // UPCTL_SERVE_H
