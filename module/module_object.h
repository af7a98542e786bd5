// The module object and the class factory that the exported entry point runs.
#ifndef USERPROFILE_MODULE_OBJECT_H
#define USERPROFILE_MODULE_OBJECT_H

#include "cf/cf_core.h"

namespace VizAru {

// The class factory: creates a CUserProfile and hands the caller one reference to the
// interface asked for.
CFRESULT create_instance(const CfGuid* classId, void* ignored, const CfGuid* interfaceId, CFSTR creationString,
                         void** result) noexcept;

// The one module object, alive from load to unload. Nothing in the module takes its critical
// section; the frame's contract gives the module object that one field, set up at load and
// removed at unload, so it stays.
class CUserProfileModule final {
public:
    CUserProfileModule() noexcept;
    ~CUserProfileModule();
    CUserProfileModule(const CUserProfileModule&) = delete;
    CUserProfileModule& operator=(const CUserProfileModule&) = delete;

private:
    CfCriticalSection section_{};
};

}  // namespace VizAru

#endif  // USERPROFILE_MODULE_OBJECT_H
