// A module with only one of the three entry points: loadable, but not a plug-in; so it cannot
// use the shared definition of all three (framework/cxx/module_exports.cpp).
#include "framework_headers.h"

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfInitModule(void) noexcept
{
    return RESULT_OK;
}
