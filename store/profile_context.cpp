#include "store/profile_context.h"

#include "store/folded_name.h"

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

namespace {

// Found by the folded text itself, so that finding a context makes no string.
ContextMap::iterator context_entry(ContextMap& contexts, CFSTR name)
{
    const FoldedName folded(name);
    if (folded.empty()) return contexts.end();
    return contexts.find(folded.probe());
}

}  // namespace

// Readers on many threads find contexts at once: the shared count is not touched here.
ProfileContext* find_context(ContextMap& contexts, CFSTR name)
{
    const auto found = context_entry(contexts, name);
    return found != contexts.end() ? found->second.get() : nullptr;
}

std::shared_ptr<ProfileContext> find_shared_context(ContextMap& contexts, CFSTR name)
{
    const auto found = context_entry(contexts, name);
    return found != contexts.end() ? found->second : nullptr;
}

}  // namespace VizAru
