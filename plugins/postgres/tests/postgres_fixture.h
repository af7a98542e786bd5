// What the PostgreSQL source's tests share: hosts (components) whose data source is the plug-in
// on a database of the test's own on the test server, the test's own connection to look into it,
// and a fixture that proves that nothing leaked by the end of every test.
//
// The server comes from with_server.sh: CF_TEST_POSTGRES_URI names it (its password included),
// CF_TEST_POSTGRES_SERVER stops and starts it. Without the first, every test here is skipped.
#ifndef USERPROFILE_POSTGRES_TESTS_FIXTURE_H
#define USERPROFILE_POSTGRES_TESTS_FIXTURE_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/postgres/tests/stored_server.h"
#include "tests/support/component_host.h"

namespace postgres_test {

using Host = cf::com_ptr<VizAru::IUserProfileComponent>;

// Text for failure messages: printable ASCII as it is, everything else as \uXXXX.
std::string describe(const std::u16string& text);
std::string describe(const Users& users);
::testing::AssertionResult same_users(const Users& expected, const Users& actual);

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

// The value of the data-source key that makes hosts use the plug-in with `creation`.
std::string plugin_value(const std::string& creation);

class PostgresSourceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Hosts create their plug-in with `creation` as the creation string.
    void use_creation_string(const std::string& creation);
    // A new component, a host of its own with a plug-in instance of its own, whose Initialize
    // of `context` answered `expected`.
    Host host_with(const char16_t* context, CFRESULT expected = RESULT_OK);
    // The test's own connection to its database.
    StoredServer stored() const { return StoredServer(connection_with_password); }

    // Sets an environment variable for the rest of the test; the old value comes back after it.
    void set_variable(const char* name, const std::optional<std::string>& value);
    // A libpq password file (owner-only) holding `line`, removed after the test.
    std::string password_file(const std::string& line);
    // Stops or starts the test server; false (with a test failure) when that did not work.
    bool server(const char* action);

    // Level-2 lines of the plug-in's own trace engine, and those of every engine.
    std::vector<support::TraceLine> source_failures() const;
    // A level-2 line of the plug-in that contains every one of `parts`.
    ::testing::AssertionResult failure_traced(const std::vector<std::string>& parts) const;
    // No trace line holds `secret`.
    ::testing::AssertionResult nowhere_in_trace(const std::string& secret) const;

    std::string password;                  // the test role's
    std::string connection;                // the test's database, without the password
    std::string connection_with_password;  // the same with it, for the test's own connections
    std::string database;                  // the test database's name
    std::unique_ptr<support::TraceCapture> trace;

private:
    std::string server_uri_;
    bool made_database_ = false;
    std::vector<std::string> files_;
    std::map<std::string, std::optional<std::string>> saved_variables_;
    uint32_t strings_at_start_ = 0;
    uint32_t arrays_at_start_ = 0;
};

}  // namespace postgres_test

#endif  // USERPROFILE_POSTGRES_TESTS_FIXTURE_H
