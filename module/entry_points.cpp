// The module's factory for the three exported entry points, and the module-wide state that
// exists while the module is loaded: the folding locale, the trace engine and the module object,
// made in this order when the module is loaded and taken down in the reverse order when it is
// unloaded.
#include "cf/cf_foundation.h"
#include "framework/cxx/module_exports.h"
#include "framework/text/folding.h"
#include "module/module_object.h"
#include "module/trace.h"

namespace VizAru {
namespace {

class ModuleState {
public:
    ModuleState() noexcept
    {
        folding_ = new (std::nothrow) cf::text::FoldingLocale();
        cf::text::install_folding_locale(folding_);
        trace::create_engine();
        module_ = new (std::nothrow) CUserProfileModule();
    }
    ~ModuleState()
    {
        delete module_;
        trace::destroy_engine();
        cf::text::install_folding_locale(nullptr);
        delete folding_;
    }
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

private:
    cf::text::FoldingLocale* folding_ = nullptr;
    CUserProfileModule* module_ = nullptr;
};

ModuleState g_module_state;

}  // namespace
}  // namespace VizAru

// The exported entry points (framework/cxx/module_exports.cpp) run the class factory.
const cf::module_definition cf::this_module{VizAru::create_instance};
