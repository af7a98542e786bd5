#include "plugins/common/data_source.h"

#include "framework/text/folding.h"

namespace profile_source {

Text folded(const Text& name)
{
    Text folded = name;
    cf::text::fold(folded.data(), folded.size());
    return folded;
}

// One class per module, so the names are made once, at the first instance.
const OperationNames& operation_names(const char* class_name)
{
    static const OperationNames names = [&] {
        const std::string prefix = std::string(class_name) + "::";
        return OperationNames{prefix + "Load",        prefix + "Save",        prefix + "ReadChanges",
                              prefix + "WaitForChange", prefix + "ListContexts", prefix + "Compact",
                              prefix + "ReadRevisions"};
    }();
    return names;
}

}  // namespace profile_source
