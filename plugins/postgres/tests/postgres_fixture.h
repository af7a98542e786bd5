// What the PostgreSQL source's tests share: hosts (components) whose data source is the plug-in
// on a database of the test's own on the test server, the test's own connection to look into it,
// and what the plug-in adds to the shared fixture base.
//
// The server comes from with_server.sh: CF_TEST_POSTGRES_URI names it (its password included),
// CF_TEST_POSTGRES_SERVER stops and starts it (on Windows: requests in the folder that
// CF_TEST_POSTGRES_SERVER_REQUESTS names). Without the first, every test here is skipped.
#ifndef USERPROFILE_POSTGRES_TESTS_FIXTURE_H
#define USERPROFILE_POSTGRES_TESTS_FIXTURE_H

#include <optional>
#include <string>
#include <vector>

#include "plugins/common/tests/source_test.h"
#include "plugins/postgres/tests/stored_server.h"

namespace postgres_test {

using namespace source_test;

extern const SourcePlugin kPostgresPlugin;

// The schema and tables as the first release made them (no view, no version row), for the
// databases of an older schema version that a test prepares.
extern const char* const kFirstReleaseTables;

// The rows of the view userprofile.profiles, sorted, after `where` (e.g. "WHERE key = 'k'").
std::vector<ViewRow> view_rows_of(StoredServer& server, const std::string& where = {});

class PostgresSourceTest : public SourceTest {
protected:
    PostgresSourceTest() : SourceTest(kPostgresPlugin) {}
    void SetUp() override;
    void TearDown() override;

    // The test's own connection to its database.
    StoredServer stored() const { return StoredServer(connection_with_password); }

    // A new instance on the test's database (its password from the environment), made through
    // the module's entry point.
    cf::com_ptr<IUserProfileDatasource> new_instance() override;
    std::optional<Users> stored_context(const std::u16string& folded) override;
    std::vector<std::u16string> stored_context_names() override;
    ::testing::AssertionResult add_stored_user(const std::u16string& folded, const std::u16string& user) override;
    std::vector<std::string> stored_revision_records() override;
    std::vector<ViewRow> view_rows() override;
    ::testing::AssertionResult add_stored_broken_units() override;

    // What libpq says when the test server is down: its socket is gone, or (over TCP, as under
    // Wine) the connection is refused.
    std::string server_gone_reason() const;
    // A libpq password file (owner-only) holding `line`, removed after the test.
    std::string password_file(const std::string& line);
    // Stops or starts the test server; false (with a test failure) when that did not work.
    bool server(const char* action);

    // No trace line of any engine holds `secret`.
    ::testing::AssertionResult nowhere_in_trace(const std::string& secret) const;

    std::string password;                  // the test role's
    std::string connection;                // the test's database, without the password
    std::string connection_with_password;  // the same with it, for the test's own connections
    std::string database;                  // the test database's name

private:
    std::string server_uri_;
    bool made_database_ = false;
    std::vector<std::string> files_;
};

}  // namespace postgres_test

#endif  // USERPROFILE_POSTGRES_TESTS_FIXTURE_H
