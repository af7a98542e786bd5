// What the SQLite source's tests share: hosts (components) whose data source is the SQLite
// plug-in on a database file of the test's own, a second connection of the test's own to look
// into that file, and a fixture that proves that nothing leaked by the end of every test.
#ifndef USERPROFILE_SQLITE_TESTS_FIXTURE_H
#define USERPROFILE_SQLITE_TESTS_FIXTURE_H

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/component_host.h"

namespace sqlite_test {

using Values = std::set<std::u16string>;
using Keys = std::map<std::u16string, Values>;
using Users = std::map<std::u16string, Keys>;
using Host = cf::com_ptr<VizAru::IUserProfileComponent>;

std::string utf8_path(const std::filesystem::path& path);
// Text for failure messages: printable ASCII as it is, everything else as \uXXXX.
std::string describe(const std::u16string& text);
std::string describe(const Users& users);
::testing::AssertionResult same_users(const Users& expected, const Users& actual);

// What a tree of map objects in the profile exchange shape holds.
Users users_in(const CfVariant& tree);

// The profile operations as a test calls them; every variant made is cleared again.
CFRESULT add(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
             const std::u16string& value);
CFRESULT remove_value(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
                      const std::u16string& value);
CFRESULT update(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
                const std::u16string& value);
// The values of a key as Read answers them (empty on failure, with the result in `result`).
Values read(const Host& host, const char16_t* context, const char16_t* user, const char16_t* key,
            CFRESULT* result = nullptr);
// One user's whole profile as ReadAll answers it.
Keys profile_of(const Host& host, const char16_t* context, const char16_t* user, CFRESULT* result = nullptr);

// The test's own connection to a database file, to look at what the plug-in stored and to
// prepare files and locks; names and values are the BLOBs of 16-bit units the plug-in writes.
class StoredFile {
public:
    explicit StoredFile(const std::filesystem::path& file);
    ~StoredFile();
    StoredFile(const StoredFile&) = delete;
    StoredFile& operator=(const StoredFile&) = delete;

    // Runs fixed SQL; false (with SQLite's message recorded as a test failure) when it fails.
    bool execute(const char* sql);
    int user_version();
    // The stored names of all contexts, as last committed.
    std::vector<std::u16string> context_names();
    // The context stored under `folded`, or nothing.
    std::optional<Users> context(const std::u16string& folded);
    // Adds a user row without keys to the context stored under `folded`.
    void add_user_row(const std::u16string& folded, const std::u16string& user);

private:
    sqlite3* db_ = nullptr;
};

class SqliteSourceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Hosts create their plug-in from CF_PLUGIN_USERPROFILESOURCE: the SQLite module with
    // `file` as the creation string, or with no creation string at all.
    void use_database(const std::filesystem::path& file);
    void use_default_database();
    // A new component, a host of its own with a plug-in instance of its own, whose Initialize
    // of `context` answered `expected`.
    Host host_with(const char16_t* context, CFRESULT expected = RESULT_OK);

    // Sets an environment variable for the rest of the test; the old value comes back after it.
    void set_variable(const char* name, const std::optional<std::string>& value);

    // Level-2 lines of the plug-in's own trace engine.
    std::vector<support::TraceLine> source_failures() const;
    // A level-2 line of the plug-in that contains every one of `parts`.
    ::testing::AssertionResult failure_traced(const std::vector<std::string>& parts) const;

    std::filesystem::path folder;    // the test's own, removed after it
    std::filesystem::path database;  // folder / "profiles.db", the hosts' file unless a test says otherwise
    std::unique_ptr<support::TraceCapture> trace;

private:
    std::map<std::string, std::optional<std::string>> saved_variables_;
    uint32_t strings_at_start_ = 0;
    uint32_t arrays_at_start_ = 0;
};

}  // namespace sqlite_test

#endif  // USERPROFILE_SQLITE_TESTS_FIXTURE_H
