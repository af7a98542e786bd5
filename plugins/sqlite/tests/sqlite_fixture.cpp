#include "plugins/sqlite/tests/sqlite_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "cf/cf_trace.h"
#include "platform/platform.h"
#include "userprofile/data_sources.h"

namespace sqlite_test {
namespace {

using support::Str;

std::string plugin_value(const std::optional<std::filesystem::path>& file)
{
    std::string value = support::module_file("userprofile_sqlite") + "|" USERPROFILE_SQLITE_CLSID_TEXT;
    if (file) value += "|" + utf8_path(*file);
    return value;
}

std::u16string blob_text(sqlite3_stmt* statement, int column)
{
    const void* data = sqlite3_column_blob(statement, column);
    const int bytes = sqlite3_column_bytes(statement, column);
    std::u16string out(static_cast<std::size_t>(bytes) / 2, u'\0');
    if (bytes >= 2) std::memcpy(out.data(), data, out.size() * 2);
    return out;
}

void bind_text(sqlite3_stmt* statement, int index, const std::u16string& text)
{
    if (text.empty())
        (void)sqlite3_bind_zeroblob(statement, index, 0);
    else
        (void)sqlite3_bind_blob(statement, index, text.data(), static_cast<int>(text.size() * 2),
                                  static_cast<sqlite3_destructor_type>(nullptr));
}

Values values_of(ICfMapStringToVariant& map)
{
    Values values;
    uint32_t count = 0;
    (void)map.GetCount(&count);
    for (uint32_t i = 0; i < count; ++i) {
        cf::unique_string name;
        (void)map.GetNameAt(i, name.put());
        values.insert(support::text_of(name.get()));
    }
    return values;
}

cf::com_ptr<ICfMapStringToVariant> map_in(const CfVariant& value)
{
    cf::com_ptr<ICfMapStringToVariant> map;
    if (value.vt == CF_VT_UNKNOWN && value.v.unk != nullptr)
        (void)static_cast<ICfUnknown*>(value.v.unk)->QueryInterface(&IID_ICfMapStringToVariant, map.put_void());
    return map;
}

}  // namespace

std::string utf8_path(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string describe(const std::u16string& text)
{
    std::ostringstream out;
    out << '"';
    for (const char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F && unit != u'\\') {
            out << static_cast<char>(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
            out << escaped;
        }
    }
    out << '"';
    return out.str();
}

std::string describe(const Users& users)
{
    std::ostringstream out;
    out << '{';
    for (const auto& [user, keys] : users) {
        out << ' ' << describe(user) << ": {";
        for (const auto& [key, values] : keys) {
            out << ' ' << describe(key) << ": [";
            for (const auto& value : values) out << ' ' << (value.size() > 40 ? "<" + std::to_string(value.size()) + " units>" : describe(value));
            out << " ]";
        }
        out << " }";
    }
    out << " }";
    return out.str();
}

::testing::AssertionResult same_users(const Users& expected, const Users& actual)
{
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << describe(expected) << "\n  actual " << describe(actual);
}

Users users_in(const CfVariant& tree)
{
    Users users;
    auto each = [](ICfMapStringToVariant& map, auto&& visit) {
        uint32_t count = 0;
        (void)map.GetCount(&count);
        for (uint32_t i = 0; i < count; ++i) {
            cf::unique_string name;
            cf::unique_variant value;
            (void)map.GetNameAt(i, name.put());
            (void)map.GetAt(i, value.get());
            visit(support::text_of(name.get()), *value.get());
        }
    };
    const auto root = map_in(tree);
    if (!root) return users;
    each(*root, [&](const std::u16string& user, const CfVariant& user_value) {
        Keys& keys = users[user];
        if (const auto user_map = map_in(user_value))
            each(*user_map, [&](const std::u16string& key, const CfVariant& key_value) {
                const auto key_map = map_in(key_value);
                keys[key] = key_map ? values_of(*key_map) : Values{};
            });
    });
    return users;
}

CFRESULT add(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key, const std::u16string& value)
{
    CfVariant v = support::string_variant(value.c_str());
    const CFRESULT result = host->Add(Str(context), Str(user), Str(key), &v);
    (void)CfVariantClear(&v);
    return result;
}

CFRESULT remove_value(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
                      const std::u16string& value)
{
    CfVariant v = support::string_variant(value.c_str());
    const CFRESULT result = host->Remove(Str(context), Str(user), Str(key), &v);
    (void)CfVariantClear(&v);
    return result;
}

CFRESULT update(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
                const std::u16string& value)
{
    CfVariant v = support::string_variant(value.c_str());
    const CFRESULT result = host->Update(Str(context), Str(user), Str(key), &v);
    (void)CfVariantClear(&v);
    return result;
}

Values read(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key, CFRESULT* result)
{
    cf::unique_variant out;
    const CFRESULT got = host->Read(Str(context), Str(user), Str(key), out.get());
    if (result != nullptr) *result = got;
    const auto strings = support::strings_of(*out.get());
    return Values(strings.begin(), strings.end());
}

Keys profile_of(const Host& host, const char16_t* context, const char16_t* user, CFRESULT* result)
{
    cf::unique_variant out;
    const CFRESULT got = host->ReadAll(Str(context), Str(user), out.get());
    if (result != nullptr) *result = got;
    Keys keys;
    const auto map = map_in(*out.get());
    if (!map) return keys;
    uint32_t count = 0;
    (void)map->GetCount(&count);
    for (uint32_t i = 0; i < count; ++i) {
        cf::unique_string name;
        cf::unique_variant value;
        (void)map->GetNameAt(i, name.put());
        (void)map->GetAt(i, value.get());
        const auto key_map = map_in(*value.get());
        keys[support::text_of(name.get())] = key_map ? values_of(*key_map) : Values{};
    }
    return keys;
}

StoredFile::StoredFile(const std::filesystem::path& file)
{
    const std::string name = utf8_path(file);
    if (sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        ADD_FAILURE() << "the test cannot open " << name << ": " << sqlite3_errmsg(db_);
    (void)sqlite3_busy_timeout(db_, 2000);
}

StoredFile::~StoredFile()
{
    (void)sqlite3_close(db_);
}

bool StoredFile::execute(const char* sql)
{
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return false;
}

int StoredFile::user_version()
{
    sqlite3_stmt* statement = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        version = sqlite3_column_int(statement, 0);
    (void)sqlite3_finalize(statement);
    return version;
}

std::vector<std::u16string> StoredFile::context_names()
{
    std::vector<std::u16string> names;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name FROM contexts ORDER BY id", -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db_);
        return names;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) names.push_back(blob_text(statement, 0));
    (void)sqlite3_finalize(statement);
    return names;
}

std::optional<Users> StoredFile::context(const std::u16string& folded)
{
    auto each_row = [&](const char* sql, sqlite3_int64 context, auto&& row) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return;
        }
        (void)sqlite3_bind_int64(statement, 1, context);
        while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
        (void)sqlite3_finalize(statement);
    };

    sqlite3_stmt* find = nullptr;
    std::optional<sqlite3_int64> id;
    if (sqlite3_prepare_v2(db_, "SELECT id FROM contexts WHERE folded_name = ?1", -1, &find, nullptr) == SQLITE_OK) {
        bind_text(find, 1, folded);
        if (sqlite3_step(find) == SQLITE_ROW) id = sqlite3_column_int64(find, 0);
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db_);
    }
    (void)sqlite3_finalize(find);
    if (!id) return std::nullopt;

    Users users;
    each_row("SELECT user_name FROM users WHERE context_id = ?1", *id,
             [&](sqlite3_stmt* s) { users.try_emplace(blob_text(s, 0)); });
    each_row("SELECT user_name, key_name FROM user_keys WHERE context_id = ?1", *id,
             [&](sqlite3_stmt* s) { users[blob_text(s, 0)].try_emplace(blob_text(s, 1)); });
    each_row("SELECT user_name, key_name, value_text FROM key_values WHERE context_id = ?1", *id,
             [&](sqlite3_stmt* s) { users[blob_text(s, 0)][blob_text(s, 1)].insert(blob_text(s, 2)); });
    return users;
}

void StoredFile::add_user_row(const std::u16string& folded, const std::u16string& user)
{
    sqlite3_stmt* statement = nullptr;
    const char* sql = "INSERT INTO users(context_id, user_name) SELECT id, ?2 FROM contexts WHERE folded_name = ?1";
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db_);
        return;
    }
    bind_text(statement, 1, folded);
    bind_text(statement, 2, user);
    if (sqlite3_step(statement) != SQLITE_DONE || sqlite3_changes(db_) != 1) ADD_FAILURE() << "no user row added";
    (void)sqlite3_finalize(statement);
}

void SqliteSourceTest::SetUp()
{
    (void)support::component_module();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
        if (c == '/') c = '-';
    std::ostringstream unique;
    unique << std::hex << std::random_device{}();
    folder = std::filesystem::temp_directory_path() / ("userprofile-sqlite-" + name + "-" + unique.str());
    std::filesystem::create_directories(folder);
    database = folder / "profiles.db";

    set_variable("CF_USERPROFILE_SQLITE_BUSY_MS", std::nullopt);
    use_database(database);
    trace = std::make_unique<support::TraceCapture>();
    trace_set_level(4);
    strings_at_start_ = CfDebugLiveStrings();
    arrays_at_start_ = CfDebugLiveArrays();
}

void SqliteSourceTest::TearDown()
{
    EXPECT_EQ(CfDebugLiveStrings(), strings_at_start_) << "strings leaked";
    EXPECT_EQ(CfDebugLiveArrays(), arrays_at_start_) << "arrays leaked";
    trace.reset();
    trace_set_level(2);
    for (const auto& [variable, value] : saved_variables_)
        cf::platform::set_environment(variable.c_str(), value ? value->c_str() : nullptr);
    saved_variables_.clear();

    // Modes that a test took away come back first, so that everything can be removed.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(folder, ignored);
}

void SqliteSourceTest::use_database(const std::filesystem::path& file)
{
    set_variable("CF_PLUGIN_USERPROFILESOURCE", plugin_value(file));
}

void SqliteSourceTest::use_default_database()
{
    set_variable("CF_PLUGIN_USERPROFILESOURCE", plugin_value(std::nullopt));
}

Host SqliteSourceTest::host_with(const char16_t* context, CFRESULT expected)
{
    Host host = support::create_component();
    EXPECT_EQ(host->Initialize(Str(context)), expected) << "Initialize of " << describe(context);
    return host;
}

void SqliteSourceTest::set_variable(const char* name, const std::optional<std::string>& value)
{
    if (saved_variables_.count(name) == 0) {
        const char* old = std::getenv(name);
        saved_variables_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    cf::platform::set_environment(name, value ? value->c_str() : nullptr);
}

std::vector<support::TraceLine> SqliteSourceTest::source_failures() const
{
    std::vector<support::TraceLine> out;
    for (const auto& line : trace->lines())
        if (line.category == "Core/UserProfileSqlite" && line.level == 2) out.push_back(line);
    return out;
}

::testing::AssertionResult SqliteSourceTest::failure_traced(const std::vector<std::string>& parts) const
{
    const auto lines = source_failures();
    for (const auto& line : lines) {
        bool all = true;
        for (const auto& part : parts) all = all && line.message.find(part) != std::string::npos;
        if (all) return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "no level-2 line of the plug-in holds all of:";
    for (const auto& part : parts) failure << " [" << part << "]";
    failure << "; its lines:";
    for (const auto& line : lines) failure << "\n  " << line.message;
    return failure;
}

}  // namespace sqlite_test
