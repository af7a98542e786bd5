// The plug-in modules this process has loaded. A module is loaded and initialised once and then
// kept until the process ends, so the entry point handed out stays valid without a lock.
#ifndef CF_FOUNDATION_MODULE_TABLE_H
#define CF_FOUNDATION_MODULE_TABLE_H

#include <string>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "cf/cf_interfaces.h"

namespace cf::foundation {

struct ModuleAccess {
    CFRESULT result = RESULT_FAIL;
    CfCreateInstanceModuleFn create = nullptr;  // set on success
    std::string reason;                         // set on failure, e.g. "could not be loaded: ..."
};

// Loads the module at `path` and runs its CfInitModule on first use. A module that could not be
// loaded, lacks an entry point or failed to initialise is not remembered: the next call tries again.
ModuleAccess module_entry_point(const std::string& path);

}  // namespace cf::foundation

#endif  // CF_FOUNDATION_MODULE_TABLE_H
