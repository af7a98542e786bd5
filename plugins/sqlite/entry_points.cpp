// The factory behind the three exported entry points, and what exists while the module is
// loaded: the folding locale and the trace engine, made in this order at load and taken down in
// reverse at unload.
#include "cf/cf_foundation.h"
#include "framework/cxx/module_exports.h"
#include "plugins/common/module_state.h"
#include "plugins/sqlite/sqlite_module.h"
#include "plugins/sqlite/sqlite_source.h"
#include "plugins/sqlite/sqlite_trace.h"
#include "userprofile/data_sources.h"

namespace sqlite_source {
namespace {

const ModuleState g_module_state(trace::create_engine, trace::destroy_engine);

// The creation string is the database file's path; without one, the default file.
CFRESULT create_instance(const CfGuid* classId, void*, const CfGuid* interfaceId, CFSTR creationString, void** result)
{
    return profile_source::create_instance(classId, CLSID_UserProfileSqliteSource, interfaceId, creationString,
                                           result, CUserProfileSqliteSource::create);
}

}  // namespace

Text folded_name(const Text& name)
{
    return g_module_state.folded(name);
}

}  // namespace sqlite_source

const cf::module_definition cf::this_module{sqlite_source::create_instance};
