// What upctl asks of the data source itself, beyond the component: the contexts its store holds,
// and compaction. It creates a data-source instance of its own under the component's key and
// asks it for the administration interface, which a data source may lack.
#ifndef UPCTL_SOURCE_ADMIN_H
#define UPCTL_SOURCE_ADMIN_H

#include <string>
#include <vector>

#include "cf/cf_result.h"

namespace upctl {

// The data source's contexts, in its order. RESULT_NO_INTERFACE (status 3) when the data source
// offers no administration; `reason` says which step failed.
CFRESULT source_contexts(std::vector<std::string>& names, std::string& reason);
CFRESULT compact_source(std::string& reason);

// Where the foundation library looks for the data source, for a message about one that is
// missing: the module named by CF_PLUGIN_USERPROFILESOURCE or the registry file. The creation
// string is left out, since it may hold a password.
std::string where_the_source_is_looked_for();

}  // namespace upctl

#endif  // UPCTL_SOURCE_ADMIN_H
