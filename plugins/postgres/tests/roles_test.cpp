// Separate roles: an administrator owns the schema and its function and view (setup_schema.sql),
// stations get only the rows' reads and writes, readers only reads, and neither can replace the
// code that another role runs when it reads the view.
#include <fstream>
#include <sstream>

#include "plugins/postgres/tests/postgres_fixture.h"
#include "userprofile/source_admin.h"

namespace postgres_test {
namespace {

using support::Str;

// Reads the whole script as it stands, to be sent to the server in one go; a file that cannot be
// opened gives an empty text.
std::string setup_schema_sql()
{
    std::ifstream in(CF_SETUP_SCHEMA_SQL, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Login roles of the test's own, made on the shared test server and dropped at the end, after
// every connection of theirs (declare it before the hosts and connections that use it).
class Roles {
public:
    explicit Roles(std::string admin_connection) : admin_connection_(std::move(admin_connection)) {}
    ~Roles()
    {
        // Roles belong to the whole server, so dropping the test's database would leave them
        // behind. This runs when the test body ends, before TearDown, while the database this
        // connection names still exists.
        StoredServer admin(admin_connection_);
        for (const auto& role : made_) {
            EXPECT_TRUE(admin.execute("DROP ROLE " + role)) << admin.error();
        }
    }
    // A copy would drop the same roles a second time.
    Roles(const Roles&) = delete;
    Roles& operator=(const Roles&) = delete;

    ::testing::AssertionResult make(const std::string& role, const std::string& password, const std::string& group)
    {
        StoredServer admin(admin_connection_);
        // Both texts go into the SQL as they are: the role must be a plain lower-case name, since
        // the server folds an unquoted one, and the password must hold no single quote.
        std::string sql = "CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'";
        // The group must exist by now, so the tests run the setup script before they make a member
        // of it. The new role has the group's rights from its first login.
        if (!group.empty()) sql += " IN ROLE " + group;
        if (!admin.execute(sql)) return ::testing::AssertionFailure() << admin.error();
        // Recorded only once the server has made it, so the destructor drops no role that was
        // refused.
        made_.push_back(role);
        return ::testing::AssertionSuccess();
    }

private:
    std::string admin_connection_;
    std::vector<std::string> made_;
};

// Checks the rights from both sides: through the plug-in, where a station can save and a reader
// cannot, and in plain SQL, where neither may change the function or the view.
TEST_F(PostgresSourceTest, StationsWriteReadersOnlyReadAndNeitherCanReplaceTheViewsFunction)
{
    Roles roles(connection_with_password);
    {
        // The first host on the empty database makes the schema, so the function asked for below
        // exists before the setup script has run.
        Host admin = host_with(u"Plant1");
        ASSERT_EQ(add(admin, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(admin->Commit(Str(u"Plant1")), RESULT_OK);
    }
    StoredServer server = stored();
    // The cast to regprocedure is an error when there is no such function with a bytea argument,
    // so a missing function cannot look like a right answer.
    const std::string function_is =
        "SELECT format('%s %s %s', p.prosecdef, p.proconfig, pg_get_userbyid(p.proowner)) "
        "FROM pg_proc p WHERE p.oid = 'userprofile.readable_text(bytea)'::regprocedure";
    // For an administrator named op the text is f {"search_path=pg_catalog, pg_temp"} op. The f
    // stands for not SECURITY DEFINER, and the fixed path keeps a caller's own search_path from
    // deciding which functions are found.
    const std::vector<std::string> invoker_owned_by_admin{"f {\"search_path=pg_catalog, pg_temp\"} " +
                                                          keyword_of(connection, "user")};
    // Whoever made the schema, the function runs as its caller and finds the system's functions.
    EXPECT_EQ(server.query(function_is), invoker_owned_by_admin);
    ASSERT_TRUE(server.execute(setup_schema_sql())) << server.error();
    // Run again after an upgrade: the file may be run any number of times.
    ASSERT_TRUE(server.execute(setup_schema_sql())) << server.error();
    // Neither run of the script may have changed the function's owner, rights or path.
    EXPECT_EQ(server.query(function_is), invoker_owned_by_admin);

    struct Case {
        const char* name;
        std::string role;
        const char* group;
        bool commits;
    };
    // The database's name is part of each role's, because all tests on the server share one set of
    // roles.
    const Case cases[] = {
        {"a station, with reads and writes of rows only", database + "_station", "userprofile_stations", true},
        {"a reader, with reads only", database + "_reader", "userprofile_readers", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The role gets the administrator's password because hosts take theirs from PGPASSWORD,
        // which SetUp set to that one; only the user in the creation string has to change.
        ASSERT_TRUE(roles.make(c.role, password, c.group));
        use_creation_string(with_keyword(connection, "user", c.role));
        trace->clear();
        {
            Host host = host_with(u"Plant1");
            EXPECT_EQ(read(host, u"Plant1", u"alice", u"color"), Values{u"blue"});
            // Adding succeeds for the reader as well, since it changes only what the host holds;
            // the server refuses at Commit, when the plug-in saves.
            ASSERT_EQ(add(host, u"Plant1", u"alice", u"note", u"by role"), RESULT_OK);
            if (c.commits) {
                EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
            } else {
                EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_FAIL);
                EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::Save", "permission denied"}));
            }
        }
        StoredServer as_role(with_keyword(connection_with_password, "user", c.role));
        ASSERT_TRUE(as_role.connected()) << as_role.error();
        EXPECT_TRUE(as_role.query("SELECT count(*)::text FROM userprofile.profiles")) << as_role.error();
        const char* const attempts[] = {
            "CREATE OR REPLACE FUNCTION userprofile.readable_text(units bytea) RETURNS text "
            "LANGUAGE sql AS $$SELECT 'replaced'$$",
            "ALTER FUNCTION userprofile.readable_text(bytea) SECURITY DEFINER",
            "CREATE FUNCTION userprofile.other(units bytea) RETURNS text LANGUAGE sql AS $$SELECT 'other'$$",
            "CREATE OR REPLACE VIEW userprofile.profiles AS SELECT 1 AS context",
        };
        // The error text is checked too, so that a mistake in the SQL or a lost connection does
        // not pass for a refusal. A missing right on the schema says "permission denied", and a
        // change kept for the owner says "must be owner".
        for (const char* attempt : attempts) {
            SCOPED_TRACE(attempt);
            EXPECT_FALSE(as_role.execute(attempt));
            const std::string& error = as_role.error();
            EXPECT_TRUE(error.find("permission denied") != std::string::npos ||
                        error.find("must be owner") != std::string::npos)
                << error;
        }
    }
    EXPECT_EQ(view_rows_of(server, "WHERE key = 'note'"),
              (std::vector<ViewRow>{{"Plant1", "alice", "note", "by role"}}));
}

// VACUUM only warns about a table it may not touch: compact as a station must fail, not answer
// success having given nothing back.
TEST_F(PostgresSourceTest, OnlyTheTablesOwnerMayCompact)
{
    // Declared before the hosts and connections, so it is destroyed after them and drops the role
    // once they are gone.
    Roles roles(connection_with_password);
    {
        Host admin = host_with(u"Plant1");
        ASSERT_EQ(add(admin, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(admin->Commit(Str(u"Plant1")), RESULT_OK);
    }
    StoredServer server = stored();
    ASSERT_TRUE(server.execute(setup_schema_sql())) << server.error();
    const std::string station = database + "_compacting";
    ASSERT_TRUE(roles.make(station, password, "userprofile_stations"));
    struct Case {
        const char* name;
        std::string creation;
        CFRESULT answer;
    };
    const Case cases[] = {
        {"a station", with_keyword(connection, "user", station), RESULT_FAIL},
        {"the administrator who owns the tables", connection, RESULT_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace->clear();
        {
            // Compact is reached through the admin interface of a plug-in instance made directly,
            // with no host in between. The block releases both pointers before the host below is
            // made.
            cf::com_ptr<IUserProfileDatasource> source =
                instance_with(std::u16string(c.creation.begin(), c.creation.end()));
            ASSERT_TRUE(source);
            cf::com_ptr<IUserProfileSourceAdmin> admin;
            ASSERT_EQ(source->QueryInterface(&IID_IUserProfileSourceAdmin, admin.put_void()), RESULT_OK);
            EXPECT_EQ(admin->Compact(), c.answer);
        }
        if (c.answer == RESULT_FAIL) {
            EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::Compact", "compact needs the role that owns"}));
        }
        // Refused or done, compacting must leave the profiles as they were, readable by the same
        // role.
        use_creation_string(c.creation);
        Host host = host_with(u"Plant1");
        EXPECT_EQ(read(host, u"Plant1", u"alice", u"color"), Values{u"blue"});
    }
}

// Each case starts without a schema, and a station then meets either none or an outdated one. Its
// load must fail with a message that names the remedy, and must leave the schema as it found it.
TEST_F(PostgresSourceTest, AStationThatMayNotSetUpTheSchemaSaysAnAdministratorMust)
{
    Roles roles(connection_with_password);
    struct Case {
        const char* name;
        bool made;  // by the administrator, who then leaves it older
        std::string role;
    };
    const Case cases[] = {
        {"no schema", false, database + "_bare"},
        {"an older schema", true, database + "_older"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoredServer server = stored();
        ASSERT_TRUE(server.execute("DROP SCHEMA IF EXISTS userprofile CASCADE")) << server.error();
        if (c.made) {
            // The case before left the creation string on its own role, which may not make a
            // schema, so the administrator's is put back.
            use_creation_string(connection);
            // The host is made only for its load, which creates the schema, and is gone at the end
            // of the statement.
            host_with(u"Plant1");
            ASSERT_TRUE(server.execute(setup_schema_sql())) << server.error();
            // The number must stay below the plug-in's current version, or the station would find
            // nothing to set up and its load would not fail.
            ASSERT_TRUE(server.execute("UPDATE userprofile.schema_version SET version = 3")) << server.error();
        }
        // Without the setup script there may be no group to join, so the first role is made with
        // no group.
        ASSERT_TRUE(roles.make(c.role, password, c.made ? "userprofile_stations" : ""));
        use_creation_string(with_keyword(connection, "user", c.role));
        trace->clear();
        host_with(u"Plant1", RESULT_FAIL);
        EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::Load", "an administrator must set it up"}));
        // pg_namespace lists every schema whatever the rights on it: 0 shows that the refused
        // station made none, 1 that it did not drop the older one.
        EXPECT_EQ(server.query("SELECT count(*)::text FROM pg_namespace WHERE nspname = 'userprofile'"),
                  std::vector<std::string>{c.made ? "1" : "0"});
    }
}

}  // namespace
}  // namespace postgres_test
