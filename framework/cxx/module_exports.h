// The three exported entry points of every module, defined once (module_exports.cpp, the object
// library cfcxx_module that each module links): a module defines only `cf::this_module`, its own
// factory and, when it has any, the work of CfInitModule.
#ifndef CF_CXX_MODULE_EXPORTS_H
#define CF_CXX_MODULE_EXPORTS_H

#include "cf/cf_types.h"

namespace cf {

struct module_definition {
    // CfCreateInstanceModule's arguments as the host passed them; what it throws becomes a
    // result code (cf::guarded).
    CFRESULT (*create_instance)(const CfGuid* classId, void* outer, const CfGuid* interfaceId, CFSTR creationString,
                                void** result);
    // What CfInitModule does besides answering RESULT_OK; nothing when null.
    CFRESULT (*init)() = nullptr;
};

// Defined by each module, once.
extern const module_definition this_module;

}  // namespace cf

#endif  // CF_CXX_MODULE_EXPORTS_H
