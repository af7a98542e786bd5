/*
 * Reaches the data source's administration interface directly and runs one operation on it:
 * listing the contexts or compacting the store. Both operations first go through admin_interface,
 * which creates a new data-source instance and queries it for the interface, and then make one
 * guarded call. A failure at any step comes back as a result code plus a sentence in `reason` for
 * the user. No state is kept here between calls: the instance is held only through the local
 * interface pointers.
 */
#include "tools/upctl/source_admin.h"

#include <cstdlib>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "platform/platform.h"
#include "tools/upctl/text.h"
#include "userprofile/data_source_table.hpp"
#include "userprofile/source_admin.h"
#include "userprofile/userprofile.h"

namespace upctl {
namespace {

CFRESULT admin_interface(cf::com_ptr<IUserProfileSourceAdmin>& admin, std::string& reason)
{
    const cf::unique_string key = framework_string(VizAru::kDataSourceKey);
    cf::com_ptr<IUserProfileDatasource> source;
    // A success code with a null pointer counts as a failure too and becomes RESULT_FAIL, so a
    // successful return always has an object behind it.
    if (const CFRESULT created = CreateMainPluginByKey(key.get(), source.put_void()); CF_FAILED(created) || !source) {
        reason = "the data source could not be created (" + where_the_source_is_looked_for() + ")";
        return CF_FAILED(created) ? created : RESULT_FAIL;
    }
    // A data source is outside code whose operations may throw: each call is guarded.
    const CFRESULT asked = cf::guarded([&] { return source->QueryInterface(&IID_IUserProfileSourceAdmin, admin.put_void()); });
    // Whatever code the query failed with, the caller sees RESULT_NO_INTERFACE, and `admin` is
    // emptied so that no pointer leaves with a failure.
    if (CF_FAILED(asked) || !admin) {
        admin.reset();
        reason = "the data source offers no administration (it cannot list contexts or compact its store)";
        return RESULT_NO_INTERFACE;
    }
    return RESULT_OK;
}

}  // namespace

std::string where_the_source_is_looked_for()
{
    const std::string variable(VizAru::kDataSourceVariable);
    const std::string under = "looked for under " + std::string(VizAru::kDataSourceKey) + " in ";
    if (const char* value = std::getenv(variable.c_str()); value != nullptr && *value != '\0') {
        // Cut at the first '|': "mod.so|{id}|rest" gives "mod.so". Without a '|', find returns
        // npos and substr keeps the whole text.
        const std::string text = value;
        return variable + " names the module " + text.substr(0, text.find('|'));
    }
    if (const char* registry = std::getenv("CF_PLUGIN_REGISTRY"); registry != nullptr && *registry != '\0')
        return under + std::string(registry) + ", named by CF_PLUGIN_REGISTRY";
    const std::string folder = cf::platform::module_folder(reinterpret_cast<const void*>(&CreateMainPluginByKey));
    return under + folder + cf::platform::path_separator + "plugins.conf";
}

CFRESULT source_contexts(std::vector<std::string>& names, std::string& reason)
{
    names.clear();
    cf::com_ptr<IUserProfileSourceAdmin> admin;
    CF_RETURN_IF_FAILED(admin_interface(admin, reason));
    cf::unique_variant list;
    const CFRESULT listed = cf::guarded([&] { return admin->ListContexts(list.get()); });
    if (CF_FAILED(listed)) {
        reason = "the data source could not list its contexts";
        return listed;
    }
    // The type must match exactly: an empty variant or an array of another element type is refused
    // before its array member is touched.
    if (list.vt() != (CF_VT_STRING | CF_VT_ARRAY)) {
        reason = "the data source answered the list of contexts in a form that is not an array of strings";
        return RESULT_FAIL;
    }
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    if (CF_FAILED(CfSafeArrayGetBounds(list->v.array, &dims, &bounds)) || dims != 1 || bounds == nullptr) {
        reason = "the data source answered the list of contexts in a form that is not an array of strings";
        return RESULT_FAIL;
    }
    // `elements` points into the array's data, so `access` has to stay in scope until the loop
    // ends.
    const cf::array_access access(list->v.array);
    const auto* elements = static_cast<const CFSTR*>(access.data());
    for (uint32_t i = 0; elements != nullptr && i < bounds[0].count; ++i) names.push_back(utf8_of(elements[i]));
    return RESULT_OK;
}

CFRESULT compact_source(std::string& reason)
{
    cf::com_ptr<IUserProfileSourceAdmin> admin;
    CF_RETURN_IF_FAILED(admin_interface(admin, reason));
    const CFRESULT compacted = cf::guarded([&] { return admin->Compact(); });
    if (CF_FAILED(compacted)) reason = "the data source could not compact its store";
    return compacted;
}

}  // namespace upctl
