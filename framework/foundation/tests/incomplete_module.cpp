// A module with only one of the three entry points: loadable, but not a plug-in.
#include "cf/cf_core.h"
#include "cf/cf_foundation.h"
#include "cf/cf_guid.h"
#include "cf/cf_interfaces.h"
#include "cf/cf_trace.h"

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfInitModule(void) noexcept
{
    return RESULT_OK;
}
