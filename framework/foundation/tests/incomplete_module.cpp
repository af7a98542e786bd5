// A module with only one of the three entry points: loadable, but not a plug-in.
#include "framework_headers.h"

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfInitModule(void) noexcept
{
    return RESULT_OK;
}
