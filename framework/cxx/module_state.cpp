#include "framework/cxx/module_state.h"

#include <new>

#include "framework/text/folding.h"

namespace cf {

// Without memory for the locale, names fold unchanged: loading never fails.
ModuleState::ModuleState(TraceHook create_trace, TraceHook destroy_trace) noexcept : destroy_trace_(destroy_trace)
{
    folding_ = new (std::nothrow) text::FoldingLocale();
    text::install_folding_locale(folding_);
    create_trace();
}

ModuleState::~ModuleState()
{
    destroy_trace_();
    text::install_folding_locale(nullptr);
    delete folding_;
}

}  // namespace cf
