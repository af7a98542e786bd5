// What a data-source module holds while it is loaded, and the part of its creation entry point
// that does not depend on the plug-in: each module keeps its own exported functions and class
// identifier, and calls these.
#ifndef USERPROFILE_COMMON_MODULE_STATE_H
#define USERPROFILE_COMMON_MODULE_STATE_H

#include <string>

#include "cf/cf_types.h"
#include "plugins/common/profile_tree.h"

namespace cf::text {
class FoldingLocale;
}

namespace profile_source {

// The folding locale and the module's trace engine, made in this order at load and taken down
// in reverse at unload.
class ModuleState {
public:
    using TraceHook = void (*)() noexcept;
    ModuleState(TraceHook create_trace, TraceHook destroy_trace) noexcept;
    ~ModuleState();
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    // The name lower-cased unit by unit under the user-default locale, exactly as the component
    // folds it, so that "Plant1" and "PLANT1" reach one stored context.
    Text folded(const Text& name) const;

private:
    cf::text::FoldingLocale* folding_ = nullptr;
    TraceHook destroy_trace_;
};

// Makes a source for CfCreateInstanceModule: checks `result` and `classId` against the class the
// module serves, then calls `create` with the creation string in UTF-8 (empty when there is none),
// answering a result code on every path.
using SourceFactory = CFRESULT (*)(std::string creation, const CfGuid* interfaceId, void** result);
CFRESULT create_instance(const CfGuid* classId, const CfGuid& served, const CfGuid* interfaceId, CFSTR creationString,
                         void** result, SourceFactory create) noexcept;

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_MODULE_STATE_H
