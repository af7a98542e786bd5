#include "store/profile_context.h"

#include "store/folding.h"

namespace VizAru {

CCfString config_file_parameter()
{
    return CCfString::from_text(u"ConfigFile");
}

ProfileContext::ProfileContext(const ParameterMap& given, IUserProfileDatasource* source)
    : data_source(source), users()
{
    parameters = given;
    const auto found = parameters.find(config_file_parameter());
    if (found != parameters.end()) name = CCfString::from_text(found->second.text());
}

ProfileContext* find_context(ContextMap& contexts, CFSTR name)
{
    // Found by the folded text itself, so that finding a context makes no string.
    const FoldedName folded(name);
    if (folded.empty()) return nullptr;
    const auto found = contexts.find(folded.probe());
    return found != contexts.end() ? found->second.get() : nullptr;
}

}  // namespace VizAru
