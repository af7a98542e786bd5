#include "tools/upctl/context_source.h"

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "tools/upctl/text.h"
#include "userprofile/data_source_table.hpp"
#include "userprofile/userprofile.h"

namespace upctl {
namespace {

CFRESULT new_source(cf::com_ptr<IUserProfileDatasource>& source, std::string& reason)
{
    const cf::unique_string key = framework_string(VizAru::kDataSourceKey);
    if (const CFRESULT created = CreateMainPluginByKey(key.get(), source.put_void()); CF_FAILED(created) || !source) {
        source.reset();
        reason = "the data source could not be created";
        return CF_FAILED(created) ? created : RESULT_FAIL;
    }
    // A data source is outside code whose operations may throw: each call is guarded.
    (void)cf::guarded([&] { return source->Start(); });
    return RESULT_OK;
}

// The strings of an array of strings; RESULT_FAIL for any other form.
CFRESULT strings_of(const CfVariant& list, std::vector<std::string>& out)
{
    out.clear();
    if (list.vt == CF_VT_EMPTY) return RESULT_OK;
    if (list.vt != (CF_VT_STRING | CF_VT_ARRAY)) return RESULT_FAIL;
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    if (CF_FAILED(CfSafeArrayGetBounds(list.v.array, &dims, &bounds)) || dims != 1 || bounds == nullptr) return RESULT_FAIL;
    const cf::array_access access(list.v.array);
    const auto* elements = static_cast<const CFSTR*>(access.data());
    for (uint32_t i = 0; elements != nullptr && i < bounds[0].count; ++i) out.push_back(utf8_of(elements[i]));
    return RESULT_OK;
}

}  // namespace

CFRESULT load_context(const std::string& context, ContextProfiles& out, std::string& reason)
{
    out.clear();
    cf::com_ptr<IUserProfileDatasource> source;
    CF_RETURN_IF_FAILED(new_source(source, reason));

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

CFRESULT ContextUsers::load(std::string& reason)
{
    if (!source_) {
        CF_RETURN_IF_FAILED(new_source(source_, reason));
        // Asked once, before the first Load, as the component asks.
        if (CF_FAILED(cf::guarded([&] { return source_->QueryInterface(&IID_IUserProfileSourceSync, sync_.put_void()); })))
            sync_.reset();
    }
    cf::unique_variant tree;
    CFSTR name = framework_string(context_).detach();  // Load takes it over
    const CFRESULT loaded = cf::guarded([&] { return source_->Load(name, tree.get()); });
    // A failed load keeps what the last one listed, and the revision it counts from.
    if (loaded == RESULT_NO_DATA) {
        users_.clear();
        revision_ = 0;
        loaded_ = true;
        return RESULT_OK;
    }
    if (CF_FAILED(loaded)) {
        reason = "the data source could not load context " + context_;
        return loaded;
    }
    ContextProfiles profiles;
    if (const CFRESULT read = read_context(*tree.get(), profiles); CF_FAILED(read)) {
        reason = "the data source answered context " + context_ + " in a form that is not a profile tree";
        return read;
    }
    users_.clear();
    revision_ = 0;
    for (UserProfile& user : profiles) users_[folded_units(user.user)] = std::move(user.user);
    loaded_ = true;
    return RESULT_OK;
}

CFRESULT ContextUsers::brought_up_to_date(std::string& reason)
{
    if (!loaded_ || !sync_) return load(reason);
    uint64_t revision = revision_;
    cf::unique_variant changed;
    cf::unique_variant removed;
    bool whole = false;
    CFSTR name = framework_string(context_).detach();  // ReadChanges takes it over
    const CFRESULT read = cf::guarded(
        [&] { return sync_->ReadChanges(name, &revision, changed.get(), removed.get(), &whole); });
    if (read == RESULT_FALSE) {
        revision_ = revision;
        return RESULT_OK;
    }
    // A context the store no longer holds: loaded afresh.
    if (read == RESULT_NO_DATA) return load(reason);
    if (CF_FAILED(read)) {
        reason = "the data source could not tell what changed in context " + context_;
        return read;
    }
    ContextProfiles profiles;
    std::vector<std::string> gone;
    if (CF_FAILED(read_context(*changed.get(), profiles)) || CF_FAILED(strings_of(*removed.get(), gone))) {
        reason = "the data source answered the changes of context " + context_ + " in a form that is not a profile tree";
        return RESULT_FAIL;
    }
    if (whole) users_.clear();
    for (const std::string& user : gone) users_.erase(folded_units(user));
    for (UserProfile& user : profiles) users_[folded_units(user.user)] = std::move(user.user);
    revision_ = revision;
    return RESULT_OK;
}

CFRESULT ContextUsers::names(std::vector<std::string>& out, std::string& reason)
{
    out.clear();
    CF_RETURN_IF_FAILED(brought_up_to_date(reason));
    for (const auto& [fold, name] : users_) out.push_back(name);
    return RESULT_OK;
}

}  // namespace upctl
