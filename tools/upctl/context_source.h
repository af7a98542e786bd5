// A whole context read straight from the data source: the interface has no way to list users,
// so export asks a data-source instance of its own, created under the component's key.
#ifndef UPCTL_CONTEXT_SOURCE_H
#define UPCTL_CONTEXT_SOURCE_H

#include <string>

#include "tools/upctl/profile_tree.h"

namespace upctl {

// Every user of `context` as the data source holds it now; a context it never stored is
// empty. `reason` says which step failed.
CFRESULT load_context(const std::string& context, ContextProfiles& out, std::string& reason);

}  // namespace upctl

#endif  // UPCTL_CONTEXT_SOURCE_H
