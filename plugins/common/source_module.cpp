// The entry points of every data-source module and what exists while it is loaded: the folding
// locale and the trace engine (cf::ModuleState), made in this order at load and taken down in
// reverse at unload. An object library, linked into each plug-in as cfcxx_module is.
#include <cstring>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "framework/cxx/module_exports.h"
#include "framework/cxx/module_state.h"
#include "framework/cxx/text_of.h"
#include "plugins/common/data_source.h"

namespace profile_source {
namespace {

void create_trace() noexcept
{
    trace::create_engine(this_source.component, this_source.failure_line);
}

void destroy_trace() noexcept
{
    trace::destroy_engine();
}

const cf::ModuleState g_module_state(create_trace, destroy_trace);

// The creation string goes to the store up to its first zero unit: a file name or a connection
// string ends there.
std::string creation_of(CFSTR creationString)
{
    std::string creation = cf::utf8_of(creationString);
    creation.resize(std::strlen(creation.c_str()));
    return creation;
}

// Checks `result` and `classId` against the class the module serves, then makes the source,
// answering a result code on every path.
CFRESULT create_instance(const CfGuid* classId, void*, const CfGuid* interfaceId, CFSTR creationString, void** result)
{
    if (result == nullptr) return RESULT_NULL_POINTER;
    *result = nullptr;
    if (classId == nullptr || !CfGuidEqual(classId, this_source.class_id)) return RESULT_CLASS_NOT_AVAILABLE;
    return cf::guarded([&] { return this_source.create(creation_of(creationString), interfaceId, result); });
}

}  // namespace
}  // namespace profile_source

const cf::module_definition cf::this_module{profile_source::create_instance};
