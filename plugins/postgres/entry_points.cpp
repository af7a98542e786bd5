// The factory behind the three exported entry points, and what exists while the module is
// loaded: the folding locale and the trace engine, made in this order at load and taken down in
// reverse at unload.
#include "cf/cf_foundation.h"
#include "framework/cxx/module_exports.h"
#include "plugins/common/module_state.h"
#include "plugins/postgres/postgres_module.h"
#include "plugins/postgres/postgres_source.h"
#include "plugins/postgres/postgres_trace.h"
#include "userprofile/data_sources.h"

namespace postgres_source {
namespace {

const ModuleState g_module_state(trace::create_engine, trace::destroy_engine);

// The creation string is a libpq connection string or postgresql:// URI.
CFRESULT create_instance(const CfGuid* classId, void*, const CfGuid* interfaceId, CFSTR creationString, void** result)
{
    return profile_source::create_instance(classId, CLSID_UserProfilePostgresSource, interfaceId, creationString,
                                           result, CUserProfilePostgresSource::create);
}

}  // namespace

Text folded_name(const Text& name)
{
    return g_module_state.folded(name);
}

}  // namespace postgres_source

const cf::module_definition cf::this_module{postgres_source::create_instance};
