#include "plugins/postgres/tests/postgres_fixture.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "cf/cf_trace.h"
#include "platform/platform.h"
#include "userprofile/data_sources.h"

namespace postgres_test {
namespace {

using support::Str;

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
            for (const auto& value : values)
                out << ' ' << (value.size() > 40 ? "<" + std::to_string(value.size()) + " units>" : describe(value));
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

std::string plugin_value(const std::string& creation)
{
    return support::module_file("userprofile_postgres") + "|" USERPROFILE_POSTGRES_CLSID_TEXT "|" + creation;
}

void PostgresSourceTest::SetUp()
{
    const char* uri = std::getenv("CF_TEST_POSTGRES_URI");
    if (uri == nullptr || *uri == '\0')
        GTEST_SKIP() << "no test server: run through plugins/postgres/tests/with_server.sh";
    server_uri_ = uri;
    (void)support::component_module();

    std::ostringstream unique;
    unique << "cfup_" << std::hex << std::random_device{}() << std::random_device{}();
    database = unique.str();
    {
        StoredServer admin(server_uri_);
        ASSERT_TRUE(admin.connected()) << admin.error();
        ASSERT_TRUE(admin.execute("CREATE DATABASE " + database)) << admin.error();
    }
    made_database_ = true;

    // As a site keeps it: the password in the environment, not in the creation string.
    password = keyword_of(server_uri_, "password");
    connection_with_password = with_database(server_uri_, database);
    connection = with_keyword(connection_with_password, "password", "");
    for (const char* variable : {"PGPASSWORD", "PGPASSFILE", "PGHOST", "PGPORT", "PGDATABASE", "PGUSER"})
        set_variable(variable, std::nullopt);
    set_variable("PGPASSWORD", password);
    use_creation_string(connection);

    trace = std::make_unique<support::TraceCapture>();
    trace_set_level(4);
    strings_at_start_ = CfDebugLiveStrings();
    arrays_at_start_ = CfDebugLiveArrays();
}

void PostgresSourceTest::TearDown()
{
    if (trace) {
        EXPECT_EQ(CfDebugLiveStrings(), strings_at_start_) << "strings leaked";
        EXPECT_EQ(CfDebugLiveArrays(), arrays_at_start_) << "arrays leaked";
        trace.reset();
        trace_set_level(2);
    }
    for (const auto& [variable, value] : saved_variables_)
        cf::platform::set_environment(variable.c_str(), value ? value->c_str() : nullptr);
    saved_variables_.clear();
    for (const auto& file : files_) std::remove(file.c_str());
    if (made_database_) {
        StoredServer admin(server_uri_);
        EXPECT_TRUE(admin.execute("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)")) << admin.error();
    }
}

void PostgresSourceTest::use_creation_string(const std::string& creation)
{
    set_variable("CF_PLUGIN_USERPROFILESOURCE", plugin_value(creation));
}

Host PostgresSourceTest::host_with(const char16_t* context, CFRESULT expected)
{
    Host host = support::create_component();
    const CFRESULT initialised = host->Initialize(Str(context));
    if (initialised != expected) {
        std::string lines;
        for (const auto& line : source_failures()) lines += "\n  " + line.message;
        ADD_FAILURE() << "Initialize of " << describe(context) << " answered " << initialised << ", not " << expected
                      << "; the plug-in's failure lines:" << lines;
    }
    return host;
}

void PostgresSourceTest::set_variable(const char* name, const std::optional<std::string>& value)
{
    if (saved_variables_.count(name) == 0) {
        const char* old = std::getenv(name);
        saved_variables_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    cf::platform::set_environment(name, value ? value->c_str() : nullptr);
}

std::string PostgresSourceTest::password_file(const std::string& line)
{
    const std::string file = support::bin_dir() + "/pgpass-" + database + "-" + std::to_string(files_.size());
    files_.push_back(file);
    std::FILE* out = std::fopen(file.c_str(), "w");
    EXPECT_NE(out, nullptr) << file;
    if (out == nullptr) return file;
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return file;
}

bool PostgresSourceTest::server(const char* action)
{
    const char* program = std::getenv("CF_TEST_POSTGRES_SERVER");
    if (program == nullptr || *program == '\0') {
        ADD_FAILURE() << "CF_TEST_POSTGRES_SERVER is not set";
        return false;
    }
    const std::string command = std::string("'") + program + "' " + action;
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

std::vector<support::TraceLine> PostgresSourceTest::source_failures() const
{
    std::vector<support::TraceLine> out;
    for (const auto& line : trace->lines())
        if (line.category == "Core/UserProfilePostgres" && line.level == 2) out.push_back(line);
    return out;
}

::testing::AssertionResult PostgresSourceTest::failure_traced(const std::vector<std::string>& parts) const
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

::testing::AssertionResult PostgresSourceTest::nowhere_in_trace(const std::string& secret) const
{
    for (const auto& line : trace->lines())
        if (line.message.find(secret) != std::string::npos)
            return ::testing::AssertionFailure() << "a trace line of " << line.category << " holds the secret";
    return ::testing::AssertionSuccess();
}

}  // namespace postgres_test
