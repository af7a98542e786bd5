// The three exported entry points and what exists while the module is loaded: the folding
// locale and the trace engine, made in this order at load and taken down in reverse at unload.
#include "cf/cf_foundation.h"
#include "plugins/common/module_state.h"
#include "plugins/postgres/postgres_module.h"
#include "plugins/postgres/postgres_source.h"
#include "plugins/postgres/postgres_trace.h"
#include "userprofile/data_sources.h"

#define CF_MODULE_EXPORT extern "C" CF_DLL_EXPORT

namespace postgres_source {
namespace {

const ModuleState g_module_state(trace::create_engine, trace::destroy_engine);

}  // namespace

Text folded_name(const Text& name)
{
    return g_module_state.folded(name);
}

}  // namespace postgres_source

CF_MODULE_EXPORT CFRESULT CF_CALL CfInitModule() noexcept
{
    return RESULT_OK;
}

// The creation string is a libpq connection string or postgresql:// URI.
CF_MODULE_EXPORT CFRESULT CF_CALL CfCreateInstanceModule(const CfGuid* classId, void*, const CfGuid* interfaceId,
                                                         CFSTR creationString, void** result) noexcept
{
    return profile_source::create_instance(classId, CLSID_UserProfilePostgresSource, interfaceId, creationString,
                                           result, postgres_source::CUserProfilePostgresSource::create);
}

// Sources still alive are left alone; the module-wide state stays until unload.
CF_MODULE_EXPORT CFRESULT CF_CALL CfExitModule() noexcept
{
    return RESULT_OK;
}
