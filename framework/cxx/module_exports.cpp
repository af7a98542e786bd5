// The exported entry points; the version scripts and the dllexport markings export exactly these.
#include "framework/cxx/module_exports.h"

#include "cf/cf_handles.hpp"

#define CF_MODULE_EXPORT extern "C" CF_DLL_EXPORT

CF_MODULE_EXPORT CFRESULT CF_CALL CfInitModule() noexcept
{
    if (cf::this_module.init == nullptr) return RESULT_OK;
    return cf::guarded([] { return cf::this_module.init(); });
}

CF_MODULE_EXPORT CFRESULT CF_CALL CfCreateInstanceModule(const CfGuid* classId, void* outer, const CfGuid* interfaceId,
                                                         CFSTR creationString, void** result) noexcept
{
    return cf::guarded([&] { return cf::this_module.create_instance(classId, outer, interfaceId, creationString, result); });
}

// Objects still alive are left alone; the module-wide state stays until unload.
CF_MODULE_EXPORT CFRESULT CF_CALL CfExitModule() noexcept
{
    return RESULT_OK;
}
