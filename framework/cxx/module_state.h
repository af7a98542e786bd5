// What every module (the component and each data-source plug-in) holds while it is loaded: the
// folding locale, installed as the module's own, and the module's trace engine, made in this
// order when the module is loaded and taken down in the reverse order when it is unloaded.
#ifndef CF_CXX_MODULE_STATE_H
#define CF_CXX_MODULE_STATE_H

namespace cf {

namespace text {
class FoldingLocale;
}

class ModuleState {
public:
    using TraceHook = void (*)() noexcept;
    // A module defines one, as a global: load runs it, unload destroys it.
    ModuleState(TraceHook create_trace, TraceHook destroy_trace) noexcept;
    ~ModuleState();
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

private:
    text::FoldingLocale* folding_ = nullptr;
    TraceHook destroy_trace_;
};

}  // namespace cf

#endif  // CF_CXX_MODULE_STATE_H
