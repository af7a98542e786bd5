// The modules the Module test loads: built once with all three entry points and once with
// CfCreateInstanceModule only (PROBE_PARTIAL).
#include "cf/cf_foundation.h"

#ifndef PROBE_PARTIAL
extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfInitModule(void) noexcept
{
    return RESULT_OK;
}

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfExitModule(void) noexcept
{
    return RESULT_OK;
}
#endif

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfCreateInstanceModule(const CfGuid*, void*, const CfGuid*, CFSTR,
                                                                   void** result) noexcept
{
    if (result != nullptr) *result = nullptr;
    return RESULT_CLASS_NOT_AVAILABLE;
}
