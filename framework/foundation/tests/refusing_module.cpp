// A module whose initialisation fails, with a result that the foundation library must pass on.
#include "cf/cf_core.h"
#include "cf/cf_foundation.h"
#include "cf/cf_guid.h"
#include "cf/cf_interfaces.h"
#include "cf/cf_trace.h"

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfInitModule(void) noexcept
{
    return RESULT_NO_DATA;
}

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfCreateInstanceModule(const CfGuid*, void*, const CfGuid*, CFSTR,
                                                                void** result) noexcept
{
    if (result != nullptr) *result = nullptr;
    return RESULT_FAIL;
}

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfExitModule(void) noexcept
{
    return RESULT_OK;
}
