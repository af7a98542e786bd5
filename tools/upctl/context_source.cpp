#include "tools/upctl/context_source.h"

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "tools/upctl/text.h"
#include "userprofile/data_source_table.hpp"
#include "userprofile/userprofile.h"

namespace upctl {

CFRESULT load_context(const std::string& context, ContextProfiles& out, std::string& reason)
{
    out.clear();
    const cf::unique_string key = framework_string(VizAru::kDataSourceKey);
    cf::com_ptr<IUserProfileDatasource> source;
    if (const CFRESULT created = CreateMainPluginByKey(key.get(), source.put_void()); CF_FAILED(created) || !source) {
        source.reset();
        reason = "the data source could not be created";
        return CF_FAILED(created) ? created : RESULT_FAIL;
    }
    // A data source is outside code whose operations may throw: each call is guarded.
    (void)cf::guarded([&] { return source->Start(); });

    cf::unique_variant tree;
    // Load takes over the name string it is given.
    CFSTR name = framework_string(context).detach();
    const CFRESULT loaded = cf::guarded([&] { return source->Load(name, tree.get()); });
    if (loaded == RESULT_NO_DATA) return RESULT_OK;
    if (CF_FAILED(loaded)) {
        reason = "the data source could not load context " + context;
        return loaded;
    }
    if (const CFRESULT read = read_context(*tree.get(), out); CF_FAILED(read)) {
        reason = "the data source answered context " + context + " in a form that is not a profile tree";
        return read;
    }
    return RESULT_OK;
}

}  // namespace upctl
