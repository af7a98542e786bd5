#include "tools/upctl/context_source.h"

#include <algorithm>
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

template <class Interface>
void ask(IUserProfileDatasource& source, const CfGuid& iid, cf::com_ptr<Interface>& out)
{
    if (CF_FAILED(cf::guarded([&] { return source.QueryInterface(&iid, out.put_void()); }))) out.reset();
}

// The rows a data source hands over, kept by folded name in the ordinal order the component
// answers them in; with `names_only` the users' names alone.
class RowCollector final : public IUserProfileRowSink {
public:
    explicit RowCollector(bool names_only = false) noexcept : names_only_(names_only) {}

    CFRESULT CF_CALL User(const CfChar* name, uint32_t length) noexcept override
    {
        if (name == nullptr && length > 0) return RESULT_INVALID_ARG;
        return cf::guarded([&] {
            std::u16string user(reinterpret_cast<const char16_t*>(name), length);
            if (names_only_) {
                names.insert(std::move(user));
                return RESULT_OK;
            }
            user_ = &users[std::move(user)];
            key_ = nullptr;
            return RESULT_OK;
        });
    }
    CFRESULT CF_CALL Key(const CfChar* name, uint32_t length) noexcept override
    {
        if (names_only_) return RESULT_OK;
        if (user_ == nullptr || (name == nullptr && length > 0)) return RESULT_INVALID_ARG;
        return cf::guarded([&] {
            key_ = &(*user_)[std::u16string(reinterpret_cast<const char16_t*>(name), length)];
            return RESULT_OK;
        });
    }
    CFRESULT CF_CALL Value(const CfChar* text, uint32_t length) noexcept override
    {
        if (names_only_) return RESULT_OK;
        if (key_ == nullptr || (text == nullptr && length > 0)) return RESULT_INVALID_ARG;
        return cf::guarded([&] {
            key_->insert(std::u16string(reinterpret_cast<const char16_t*>(text), length));
            return RESULT_OK;
        });
    }

    // The users handed over, as upctl's profiles, into `out`.
    void profiles(UsersByName& out)
    {
        for (auto& [fold, keys] : users) {
            UserProfile user{utf8_from_utf16(fold), {}};
            user.keys.reserve(keys.size());
            for (const auto& [key, values] : keys) {
                KeyValues entry{utf8_from_utf16(key), {}};
                entry.values.reserve(values.size());
                for (const std::u16string& value : values) entry.values.push_back(utf8_from_utf16(value));
                user.keys.push_back(std::move(entry));
            }
            out[fold] = std::move(user);
        }
        users.clear();
    }

    std::map<std::u16string, std::map<std::u16string, std::set<std::u16string>>> users;
    std::set<std::u16string> names;

private:
    const bool names_only_;
    std::map<std::u16string, std::set<std::u16string>>* user_ = nullptr;
    std::set<std::u16string>* key_ = nullptr;
};

// Users loaded by name are asked for this many at a time, so that a whole context listed by
// name is held a batch at a time.
constexpr std::size_t kUsersPerLoad = 512;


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
    CF_RETURN_IF_FAILED(own_.start(reason));
    if (!own_.history) {
        reason = "the data source of context " + context_ + " keeps no history of its commits";
        return RESULT_NO_INTERFACE;
    }
    cf::unique_variant records;
    uint64_t now = 0;
    bool gone = false;
    CFSTR name = framework_string(context_).detach();  // ReadRevisions takes it over
    const CFRESULT read =
        cf::guarded([&] { return own_.history->ReadRevisions(name, after, last, records.get(), &now, &gone); });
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

CFRESULT OwnSource::start(std::string& reason)
{
    if (source) return RESULT_OK;
    CF_RETURN_IF_FAILED(new_source(source, reason));
    ask(*source, IID_IUserProfileSourceHistory, history);
    ask(*source, IID_IUserProfileSourceSync, sync);
    ask(*source, IID_IUserProfileChangeSink, changes);
    // Users by name serve only an instance that was asked for change sets.
    if (changes) ask(*source, IID_IUserProfileUserSource, users);
    ask(*source, IID_IUserProfileUserNames, names);
    return RESULT_OK;
}

CFRESULT ContextHistory::load_whole(UsersByName& out, std::string& reason)
{
    cf::unique_variant tree;
    CFSTR name = framework_string(context_).detach();  // Load takes it over
    const CFRESULT loaded = cf::guarded([&] { return own_.source->Load(name, tree.get()); });
    if (loaded == RESULT_NO_DATA) return RESULT_OK;
    if (CF_FAILED(loaded)) {
        reason = "the data source could not load context " + context_;
        return loaded;
    }
    ContextProfiles profiles;
    if (const CFRESULT read = read_context(*tree.get(), profiles); CF_FAILED(read)) {
        reason = "the data source answered context " + context_ + " in a form that is not a profile tree";
        return read;
    }
    (void)tree.clear();  // the tree goes before the profiles are moved
    for (UserProfile& user : profiles) {
        std::u16string fold = folded_units(user.user);
        out[std::move(fold)] = std::move(user);
    }
    return RESULT_OK;
}

CFRESULT ContextHistory::profiles(const std::vector<std::u16string>& names, UsersByName& out, std::string& reason)
{
    CF_RETURN_IF_FAILED(own_.start(reason));
    if (names.empty()) return RESULT_OK;
    if (!own_.users) {
        UsersByName whole;
        CF_RETURN_IF_FAILED(load_whole(whole, reason));
        for (const std::u16string& fold : names)
            if (auto found = whole.find(fold); found != whole.end()) out[fold] = std::move(found->second);
        return RESULT_OK;
    }
    for (std::size_t first = 0; first < names.size(); first += kUsersPerLoad) {
        const std::size_t count = std::min(kUsersPerLoad, names.size() - first);
        std::vector<cf::unique_string> held;
        std::vector<CFSTR> asked;
        held.reserve(count);
        asked.reserve(count);
        for (std::size_t i = first; i < first + count; ++i) {
            held.push_back(framework_string(utf8_from_utf16(names[i])));
            asked.push_back(held.back().get());
        }
        RowCollector rows;
        CFSTR name = framework_string(context_).detach();  // LoadUsers takes it over
        const CFRESULT loaded = cf::guarded([&] {
            return own_.users->LoadUsers(name, asked.data(), static_cast<uint32_t>(asked.size()), &rows, nullptr);
        });
        if (loaded == RESULT_NO_DATA) return RESULT_OK;  // a context no longer stored holds no user
        if (CF_FAILED(loaded)) {
            reason = "the data source could not load users of context " + context_;
            return loaded;
        }
        rows.profiles(out);
    }
    return RESULT_OK;
}

CFRESULT ContextHistory::names(std::set<std::u16string>& out, std::string& reason)
{
    out.clear();
    CF_RETURN_IF_FAILED(own_.start(reason));
    if (!own_.names) {
        UsersByName whole;
        CF_RETURN_IF_FAILED(load_whole(whole, reason));
        for (const auto& entry : whole) out.insert(entry.first);
        return RESULT_OK;
    }
    RowCollector rows(true);
    CFSTR name = framework_string(context_).detach();  // ListUsers takes it over
    const CFRESULT listed = cf::guarded([&] { return own_.names->ListUsers(name, &rows, nullptr); });
    if (listed == RESULT_NO_DATA) return RESULT_OK;
    if (CF_FAILED(listed)) {
        reason = "the data source could not list the users of context " + context_;
        return listed;
    }
    // The names come folded; folded again, a source that spelt one otherwise is still matched.
    for (const std::u16string& user : rows.names) out.insert(folded_units(utf8_from_utf16(user)));
    return RESULT_OK;
}

CFRESULT ContextHistory::each_profile(const std::set<std::u16string>& names,
                                      const std::function<bool(const UserProfile&)>& each, std::string& reason)
{
    CF_RETURN_IF_FAILED(own_.start(reason));
    UsersByName batch;
    if (!own_.users) {
        // Only a whole load can tell: held once, handed over in the order asked.
        CF_RETURN_IF_FAILED(load_whole(batch, reason));
        for (const std::u16string& fold : names)
            if (const auto found = batch.find(fold); found != batch.end() && !each(found->second)) return RESULT_FAIL;
        return RESULT_OK;
    }
    std::vector<std::u16string> asked;
    asked.reserve(kUsersPerLoad);
    for (auto next = names.begin(); next != names.end();) {
        asked.clear();
        for (; next != names.end() && asked.size() < kUsersPerLoad; ++next) asked.push_back(*next);
        batch.clear();
        CF_RETURN_IF_FAILED(profiles(asked, batch, reason));
        for (const auto& entry : batch)
            if (!each(entry.second)) return RESULT_FAIL;
    }
    return RESULT_OK;
}

CFRESULT ContextHistory::wait(uint64_t revision, uint32_t timeout_ms)
{
    if (!own_.sync) return RESULT_NO_INTERFACE;
    CFSTR name = framework_string(context_).detach();  // WaitForChange takes it over
    return cf::guarded([&] { return own_.sync->WaitForChange(name, revision, timeout_ms); });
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
    CF_RETURN_IF_FAILED(own_.start(reason));
    cf::unique_variant tree;
    CFSTR name = framework_string(context_).detach();  // Load takes it over
    const CFRESULT loaded = cf::guarded([&] { return own_.source->Load(name, tree.get()); });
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
    if (!loaded_ || !own_.sync) return load(reason);
    uint64_t revision = revision_;
    cf::unique_variant changed;
    cf::unique_variant removed;
    bool whole = false;
    CFSTR name = framework_string(context_).detach();  // ReadChanges takes it over
    const CFRESULT read = cf::guarded(
        [&] { return own_.sync->ReadChanges(name, &revision, changed.get(), removed.get(), &whole); });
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
