// The three exported entry points and what exists while the module is loaded: the folding
// locale and the trace engine, made in this order at load and taken down in reverse at unload.
#include "cf/cf_foundation.h"
#include "plugins/common/module_state.h"
#include "plugins/sqlite/sqlite_module.h"
#include "plugins/sqlite/sqlite_source.h"
#include "plugins/sqlite/sqlite_trace.h"
#include "userprofile/data_sources.h"

#define CF_MODULE_EXPORT extern "C" CF_DLL_EXPORT

namespace sqlite_source {
namespace {

const ModuleState g_module_state(trace::create_engine, trace::destroy_engine);

}  // namespace

Text folded_name(const Text& name)
{
    return g_module_state.folded(name);
}

}  // namespace sqlite_source

CF_MODULE_EXPORT CFRESULT CF_CALL CfInitModule() noexcept
{
    return RESULT_OK;
}

// The creation string is the database file's path; without one, the default file.
CF_MODULE_EXPORT CFRESULT CF_CALL CfCreateInstanceModule(const CfGuid* classId, void*, const CfGuid* interfaceId,
                                                         CFSTR creationString, void** result) noexcept
{
    return profile_source::create_instance(classId, CLSID_UserProfileSqliteSource, interfaceId, creationString, result,
                                           sqlite_source::CUserProfileSqliteSource::create);
}

// Sources still alive are left alone; the module-wide state stays until unload.
CF_MODULE_EXPORT CFRESULT CF_CALL CfExitModule() noexcept
{
    return RESULT_OK;
}
