#include "tools/upctl/context_source.h"

#include <cstdio>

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

// The number of elements of a one-dimensional array of variants; false for any other form.
bool variant_count(const CfVariant& list, uint32_t& count)
{
    if (list.vt != (CF_VT_VARIANT | CF_VT_ARRAY) || list.v.array == nullptr) return false;
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    if (CF_FAILED(CfSafeArrayGetBounds(list.v.array, &dims, &bounds)) || dims != 1 || bounds == nullptr) return false;
    count = bounds[0].count;
    return true;
}

bool record_of(const CfVariant& element, CommitRecord& out)
{
    uint32_t count = 0;
    if (!variant_count(element, count) || count < USERPROFILE_REVISION_FIELDS) return false;
    const cf::array_access access(element.v.array);
    const auto* field = static_cast<const CfVariant*>(access.data());
    if (field == nullptr) return false;
    if (field[USERPROFILE_REVISION_NUMBER].vt != CF_VT_I8 || field[USERPROFILE_REVISION_WRITER].vt != CF_VT_STRING ||
        field[USERPROFILE_REVISION_TIME].vt != CF_VT_I8 || field[USERPROFILE_REVISION_WHOLE].vt != CF_VT_I4)
        return false;
    out.revision = static_cast<uint64_t>(field[USERPROFILE_REVISION_NUMBER].v.i8);
    out.writer = utf8_of(field[USERPROFILE_REVISION_WRITER].v.str);
    out.made_at_ms = field[USERPROFILE_REVISION_TIME].v.i8;
    out.whole = field[USERPROFILE_REVISION_WHOLE].v.i4 != 0;
    return !CF_FAILED(strings_of(field[USERPROFILE_REVISION_USERS], out.users));
}

// Every record of the list, in order; false when any is not of the form.
bool records_of(const CfVariant& list, std::vector<CommitRecord>& out)
{
    uint32_t count = 0;
    if (!variant_count(list, count)) return false;
    if (count == 0) return true;
    const cf::array_access access(list.v.array);
    const auto* element = static_cast<const CfVariant*>(access.data());
    if (element == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) {
        CommitRecord record;
        if (!record_of(element[i], record)) return false;
        out.push_back(std::move(record));
    }
    return true;
}

}  // namespace

CFRESULT ContextHistory::read(uint64_t after, uint32_t last, std::vector<CommitRecord>& out, uint64_t& revision,
                              bool& pruned, std::string& reason)
{
    out.clear();
    revision = 0;
    pruned = false;
    CF_RETURN_IF_FAILED(start(reason));
    if (!history_) {
        reason = "the data source of context " + context_ + " keeps no history of its commits";
        return RESULT_NO_INTERFACE;
    }
    cf::unique_variant records;
    uint64_t now = 0;
    bool gone = false;
    CFSTR name = framework_string(context_).detach();  // ReadRevisions takes it over
    const CFRESULT read =
        cf::guarded([&] { return history_->ReadRevisions(name, after, last, records.get(), &now, &gone); });
    if (read == RESULT_NO_DATA) return RESULT_OK;
    if (CF_FAILED(read)) {
        reason = "the data source could not list the commits of context " + context_;
        return read;
    }
    if (!records_of(*records.get(), out)) {
        out.clear();
        reason = "the data source answered the commits of context " + context_ + " in a form that is not a list of them";
        return RESULT_FAIL;
    }
    revision = now;
    pruned = gone;
    return RESULT_OK;
}

CFRESULT ContextHistory::start(std::string& reason)
{
    if (source_) return RESULT_OK;
    CF_RETURN_IF_FAILED(new_source(source_, reason));
    // Asked once, before the first Load, as the component asks.
    if (CF_FAILED(cf::guarded([&] { return source_->QueryInterface(&IID_IUserProfileSourceHistory, history_.put_void()); })))
        history_.reset();
    if (CF_FAILED(cf::guarded([&] { return source_->QueryInterface(&IID_IUserProfileSourceSync, sync_.put_void()); })))
        sync_.reset();
    return RESULT_OK;
}

CFRESULT ContextHistory::load(std::string& reason)
{
    cf::unique_variant tree;
    CFSTR name = framework_string(context_).detach();  // Load takes it over
    const CFRESULT loaded = cf::guarded([&] { return source_->Load(name, tree.get()); });
    ContextProfiles profiles;
    if (loaded != RESULT_NO_DATA) {
        if (CF_FAILED(loaded)) {
            reason = "the data source could not load context " + context_;
            return loaded;
        }
        if (const CFRESULT read = read_context(*tree.get(), profiles); CF_FAILED(read)) {
            reason = "the data source answered context " + context_ + " in a form that is not a profile tree";
            return read;
        }
    }
    users_.clear();
    revision_ = 0;
    for (UserProfile& user : profiles) {
        const std::u16string fold = folded_units(user.user);
        users_[fold] = std::move(user);
    }
    loaded_ = true;
    return RESULT_OK;
}

CFRESULT ContextHistory::users(const std::map<std::u16string, UserProfile>*& out, std::string& reason)
{
    out = &users_;
    CF_RETURN_IF_FAILED(start(reason));
    if (!loaded_ || !sync_) return load(reason);
    uint64_t revision = revision_;
    cf::unique_variant changed;
    cf::unique_variant removed;
    bool whole = false;
    CFSTR name = framework_string(context_).detach();  // ReadChanges takes it over
    const CFRESULT read =
        cf::guarded([&] { return sync_->ReadChanges(name, &revision, changed.get(), removed.get(), &whole); });
    if (read == RESULT_FALSE) {
        revision_ = revision;
        return RESULT_OK;
    }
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
    for (UserProfile& user : profiles) {
        const std::u16string fold = folded_units(user.user);
        users_[fold] = std::move(user);
    }
    revision_ = revision;
    return RESULT_OK;
}

CFRESULT ContextHistory::wait(uint32_t timeout_ms)
{
    if (!sync_) return RESULT_NO_INTERFACE;
    CFSTR name = framework_string(context_).detach();  // WaitForChange takes it over
    return cf::guarded([&] { return sync_->WaitForChange(name, revision_, timeout_ms); });
}

std::string commit_time(int64_t made_at_ms)
{
    if (made_at_ms <= 0) return "?";
    // Days since 1970 to a civil date, proleptic Gregorian, as the calendar of UTC.
    const int64_t days = made_at_ms / 86400000;
    const int64_t in_day = made_at_ms % 86400000;
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(in_day / 3600000),
                  static_cast<long long>(in_day / 60000 % 60), static_cast<long long>(in_day / 1000 % 60),
                  static_cast<long long>(in_day % 1000));
    return text;
}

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
