// The module's factory for the three exported entry points, and the module-wide state that
// exists while the module is loaded: the folding locale, the trace engine and the module object,
// made in this order when the module is loaded and taken down in the reverse order when it is
// unloaded.
#include <memory>
#include <new>

#include "framework/cxx/module_exports.h"
#include "framework/cxx/module_state.h"
#include "module/module_object.h"
#include "module/trace.h"

namespace VizAru {
namespace {

const cf::ModuleState g_module_state(trace::create_engine, trace::destroy_engine);
// Made after the trace engine it writes to, destroyed before it.
const std::unique_ptr<CUserProfileModule> g_module(new (std::nothrow) CUserProfileModule());

}  // namespace
}  // namespace VizAru

// The exported entry points (framework/cxx/module_exports.cpp) run the class factory.
const cf::module_definition cf::this_module{VizAru::create_instance};
