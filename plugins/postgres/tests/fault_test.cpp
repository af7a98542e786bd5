// Servers that cannot be reached, go away or refuse the login, databases that are not this
// plug-in's, and commits that collide: each failure is a failure result and a level-2 line with
// the reason (no password in it), nothing is half-written, the component keeps its profiles in
// memory, and the next call connects again.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#if defined(__linux__)
#include <signal.h>
#endif

#include "plugins/postgres/connection.h"
#include "plugins/postgres/schema.h"
#include "plugins/postgres/tests/postgres_fixture.h"

namespace postgres_test {
namespace {

// A version no plug-in of this build knows.
const std::string kNewer = std::to_string(postgres_source::kSchemaVersion + 1);

using support::Str;

void seed(Host host)
{
    ASSERT_EQ(add(host, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
    ASSERT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
}

// Waits (up to 10 s) until a session of `database` waits for a row lock.
// Begins a transaction on `server` that holds the row of `value` locked until it ends.
::testing::AssertionResult hold_value_row(StoredServer& server, const std::u16string& value)
{
    if (server.execute("BEGIN") &&
        server.query("SELECT 'locked' FROM userprofile.key_values WHERE value_text = $1 FOR UPDATE", {value}))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << server.error();
}

bool a_session_waits_for_a_lock(const std::string& connection, const std::string& database)
{
    StoredServer watcher(connection);
    for (int i = 0; i < 2000; ++i) {
        const auto waiting = watcher.query("SELECT count(*)::text FROM pg_stat_activity WHERE datname = '" + database +
                                           "' AND wait_event_type = 'Lock'");
        if (waiting && waiting->size() == 1 && waiting->front() != "0") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(PostgresSourceTest, AWrongPasswordFailsClearlyAndIsShownNowhere)
{
    const std::string wrong = "Wr0ng:p@ss w0rd%'\"";
    // In the file, ":" and "\\" are escaped.
    const std::string passfile = password_file("*:*:*:*:Wr0ng\\:p@ss w0rd%'\"");
    struct Case {
        const char* name;
        std::string creation;
        std::optional<std::string> environment;  // PGPASSWORD
        std::optional<std::string> file;         // PGPASSFILE holding the wrong password
    };
    const std::string uri_password = "Wr0ng%3Ap%40ss%20w0rd%25%27%22";
    const std::string role = keyword_of(connection, "user");
    const std::string socket = keyword_of(connection, "host");
    const std::string port = keyword_of(connection, "port");
    const Case cases[] = {
        {"in the connection string", with_keyword(connection, "password", wrong), std::nullopt, std::nullopt},
        {"in the URI", "postgresql://" + role + ":" + uri_password + "@/" + database + "?host=" + socket +
                           "&port=" + port,
         std::nullopt, std::nullopt},
        {"in PGPASSWORD", connection, wrong, std::nullopt},
        {"in the password file", connection, std::nullopt, passfile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_creation_string(c.creation);
        set_variable("PGPASSWORD", c.environment);
        set_variable("PGPASSFILE", c.file);
        trace->clear();

        Host host = host_with(u"Plant1", RESULT_FAIL);
        EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::Load", "user=" + role,
                                    "password authentication failed"}));
        EXPECT_TRUE(nowhere_in_trace(wrong));
        EXPECT_TRUE(nowhere_in_trace(uri_password));
        EXPECT_TRUE(nowhere_in_trace("Wr0ng"));
        EXPECT_TRUE(nowhere_in_trace(password));
    }
    EXPECT_TRUE(stored().context_names().empty());
}

TEST_F(PostgresSourceTest, AServerThatWentAwayFailsEachCallAndTheNextCallAfterItsReturnConnects)
{
    seed(host_with(u"Plant1"));
    Host host = host_with(u"Plant1");  // connected
    ASSERT_EQ(add(host, u"Plant1", u"secretuser", u"secretkey", u"secretvalue"), RESULT_OK);
    ASSERT_TRUE(server("stop"));

    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::Save", "user="}));
    host_with(u"Plant2", RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::Load", server_gone_reason()}));
    EXPECT_EQ(read(host, u"Plant1", u"secretuser", u"secretkey"), Values{u"secretvalue"});
    EXPECT_EQ(read(host, u"Plant1", u"alice", u"color"), Values{u"blue"});

    ASSERT_TRUE(server("start"));
    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    EXPECT_TRUE(same_users({{u"alice", {{u"color", {u"blue"}}}}, {u"secretuser", {{u"secretkey", {u"secretvalue"}}}}},
                           stored().context(u"plant1").value_or(Users{})));

    ASSERT_FALSE(source_failures().empty());
    for (const auto& line : source_failures()) {
        EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(password), std::string::npos) << "the password is in a failure line";
    }
}

TEST_F(PostgresSourceTest, AServerRestartedBetweenCallsIsReachedAgainWithoutAFailure)
{
    Host host = host_with(u"Plant1");  // connected
    ASSERT_EQ(add(host, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
    ASSERT_TRUE(server("stop"));
    ASSERT_TRUE(server("start"));

    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    EXPECT_TRUE(source_failures().empty());
    EXPECT_TRUE(same_users({{u"alice", {{u"color", {u"blue"}}}}}, stored().context(u"plant1").value_or(Users{})));
}

TEST_F(PostgresSourceTest, TheServerStoppedDuringACommitLeavesNothingHalfWritten)
{
    {
        Host seeding = host_with(u"Plant1");
        ASSERT_EQ(add(seeding, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(add(seeding, u"Plant1", u"alice", u"old", u"x"), RESULT_OK);
        ASSERT_EQ(seeding->Commit(Str(u"Plant1")), RESULT_OK);
    }
    const Users seeded{{u"alice", {{u"color", {u"blue"}}, {u"old", {u"x"}}}}};
    // The server stays away longer than the commit tries to reach it again.
    set_variable("CF_USERPROFILE_RECONNECT_MS", "300");
    Host host = host_with(u"Plant1");
    ASSERT_EQ(add(host, u"Plant1", u"bob", u"size", u"10"), RESULT_OK);
    ASSERT_EQ(add(host, u"Plant1", u"carol", u"x", u"1"), RESULT_OK);
    ASSERT_EQ(remove_value(host, u"Plant1", u"alice", u"old", u"x"), RESULT_OK);

    // The commit writes its additions, then waits for the row it removes, locked here; the
    // server is stopped while it waits.
    StoredServer lock = stored();
    ASSERT_TRUE(hold_value_row(lock, u"x"));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        if (a_session_waits_for_a_lock(connection_with_password, database)) stopped = server("stop");
    });
    const CFRESULT during = host->Commit(Str(u"Plant1"));
    stopper.join();
    ASSERT_TRUE(stopped) << "the commit never waited for the lock";
    // Lost after it began, the commit may have been made: only the server can tell.
    EXPECT_EQ(during, RESULT_OUTCOME_UNKNOWN);
    EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::Save", "could not be asked", "terminat"}));

    ASSERT_TRUE(server("start"));
    EXPECT_TRUE(same_users(seeded, stored().context(u"plant1").value_or(Users{}))) << "half a commit was stored";
    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    EXPECT_TRUE(same_users({{u"alice", {{u"color", {u"blue"}}, {u"old", {}}}},
                            {u"bob", {{u"size", {u"10"}}}},
                            {u"carol", {{u"x", {u"1"}}}}},
                           stored().context(u"plant1").value_or(Users{})));
}

TEST_F(PostgresSourceTest, ADeadlockedCommitIsRetriedAndLands)
{
    seed(host_with(u"Plant1"));
    Host host = host_with(u"Plant1");
    ASSERT_EQ(add(host, u"Plant1", u"bob", u"size", u"10"), RESULT_OK);
    ASSERT_EQ(remove_value(host, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);

    // The commit holds the context row and waits for the value row held here; this connection
    // then asks for the context row. The server breaks the cycle by failing the commit's
    // transaction, which the plug-in runs again once this one has ended.
    StoredServer other = stored();
    ASSERT_TRUE(hold_value_row(other, u"blue"));
    std::atomic<bool> crossed{false};
    std::thread crossing([&] {
        if (!a_session_waits_for_a_lock(connection_with_password, database)) return;
        crossed = other.query("SELECT 'locked' FROM userprofile.contexts FOR UPDATE").has_value();
        (void)other.execute("COMMIT");
    });
    const CFRESULT committed = host->Commit(Str(u"Plant1"));
    crossing.join();
    ASSERT_TRUE(crossed) << "the test's own transaction was the one failed: " << other.error();
    EXPECT_EQ(committed, RESULT_OK);
    bool retried = false;
    for (const auto& line : trace->lines())
        retried = retried || (line.category == "Core/UserProfilePostgres" && line.level == 3 &&
                              line.message.find("retrying after SQLSTATE 40P01") != std::string::npos);
    EXPECT_TRUE(retried) << "no retry was traced";
    EXPECT_TRUE(same_users({{u"alice", {{u"color", {}}}}, {u"bob", {{u"size", {u"10"}}}}},
                           stored().context(u"plant1").value_or(Users{})));
}

// Long enough for any bound of the plug-in to run out first; reached only when none does.
constexpr auto kHangGuard = std::chrono::seconds(120);

TEST_F(PostgresSourceTest, ACommitBehindAnotherSessionsRowLockTimesOutAndKeepsItsChanges)
{
    seed(host_with(u"Plant1"));
    const Users seeded{{u"alice", {{u"color", {u"blue"}}}}};
    Host host = host_with(u"Plant1");
    ASSERT_EQ(add(host, u"Plant1", u"bob", u"size", u"10"), RESULT_OK);
    trace->clear();

    // Another session holds the context's row for as long as it likes; the commit waits for it
    // only as long as the default lock bound.
    StoredServer other = stored();
    ASSERT_TRUE(other.execute("BEGIN") &&
                other.query("SELECT 'locked' FROM userprofile.contexts WHERE folded_name = $1 FOR UPDATE", {u"plant1"}))
        << other.error();
    auto commit = std::async(std::launch::async, [&] { return host->Commit(Str(u"Plant1")); });
    if (commit.wait_for(kHangGuard) != std::future_status::ready) {
        (void)other.execute("ROLLBACK");  // lets the waiting commit end, so that the test can
        commit.wait();
        FAIL() << "the commit waited behind the row lock without end";
    }
    EXPECT_EQ(commit.get(), RESULT_FAIL);
    int timed_out = 0;
    for (const auto& line : source_failures())
        timed_out += line.message.find("CUserProfilePostgresSource::Save") != std::string::npos &&
                     line.message.find("timed out") != std::string::npos;
    EXPECT_EQ(timed_out, 1) << "the time-out was not traced once as such";
    EXPECT_TRUE(same_users(seeded, stored().context(u"plant1").value_or(Users{}))) << "the failed commit wrote";
    EXPECT_EQ(read(host, u"Plant1", u"bob", u"size"), Values{u"10"}) << "the host lost its change";

    // Once the other session ends, the next commit writes the kept changes.
    ASSERT_TRUE(other.execute("ROLLBACK")) << other.error();
    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    EXPECT_TRUE(same_users({{u"alice", {{u"color", {u"blue"}}}}, {u"bob", {{u"size", {u"10"}}}}},
                           stored().context(u"plant1").value_or(Users{})));
}

#if defined(__linux__)
// Stops processes (SIGSTOP) until it is destroyed, then lets them go on.
class Suspended {
public:
    void stop(int pid)
    {
        if (::kill(pid, SIGSTOP) == 0) pids_.push_back(pid);
    }
    void resume()
    {
        for (const int pid : pids_) (void)::kill(pid, SIGCONT);
        pids_.clear();
    }
    bool any() const { return !pids_.empty(); }
    ~Suspended() { resume(); }

private:
    std::vector<int> pids_;
};

// The parent of `pid` as /proc tells it; 0 when it cannot be read.
int parent_of(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream rest(line.substr(end + 1));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    return parent;
}

TEST_F(PostgresSourceTest, AServerThatStopsAnsweringEndsTheCommitAsTimedOut)
{
    use_creation_string(with_keyword(connection, "options", "-c statement_timeout=300ms"));
    // No second try: the suspended server would hold up a new connection for its whole time-out.
    set_variable("CF_USERPROFILE_RECONNECT_MS", "0");
    seed(host_with(u"Plant1"));
    const Users seeded{{u"alice", {{u"color", {u"blue"}}}}};
    Host host = host_with(u"Plant1");
    ASSERT_EQ(add(host, u"Plant1", u"bob", u"size", u"10"), RESULT_OK);

    // The host's server process and the server's main process are suspended: the socket stays
    // open and the system acknowledges what is sent, but nothing answers.
    StoredServer watcher = stored();
    const auto pid = watcher.query("SELECT pid::text FROM pg_stat_activity WHERE datname = '" + database +
                                   "' AND application_name = 'userprofile' AND pid <> pg_backend_pid() LIMIT 1");
    ASSERT_TRUE(pid && pid->size() == 1) << watcher.error();
    const int session = std::stoi(pid->front());
    const int main_process = parent_of(session);
    ASSERT_GT(main_process, 1);
    trace->clear();
    Suspended suspended;
    suspended.stop(main_process);
    suspended.stop(session);
    ASSERT_TRUE(suspended.any());

    auto commit = std::async(std::launch::async, [&] { return host->Commit(Str(u"Plant1")); });
    if (commit.wait_for(kHangGuard) != std::future_status::ready) {
        suspended.resume();
        commit.wait();
        FAIL() << "the commit waited for the stopped server without end";
    }
    suspended.resume();
    // Unanswered at BEGIN, nothing was done; unanswered later, whether the commit was made is
    // not known (the session that stopped may be at either).
    const CFRESULT ended = commit.get();
    EXPECT_TRUE(ended == RESULT_FAIL || ended == RESULT_OUTCOME_UNKNOWN) << CfResultName(ended);
    int timed_out = 0;
    for (const auto& line : source_failures())
        timed_out += line.message.find("CUserProfilePostgresSource::Save") != std::string::npos &&
                     line.message.find("timed out") != std::string::npos;
    EXPECT_EQ(timed_out, 1) << "the time-out was not traced once as such";
    EXPECT_EQ(read(host, u"Plant1", u"bob", u"size"), Values{u"10"}) << "the host lost its change";
    EXPECT_TRUE(same_users(seeded, stored().context(u"plant1").value_or(Users{}))) << "the failed commit wrote";

    // The server going on, the next commit connects again and writes the kept change.
    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    EXPECT_TRUE(same_users({{u"alice", {{u"color", {u"blue"}}}}, {u"bob", {{u"size", {u"10"}}}}},
                           stored().context(u"plant1").value_or(Users{})));
}
#endif

// The session's bound in milliseconds, as the server reports it.
std::int64_t bound_ms(postgres_source::Connection& session, const char* name)
{
    const std::string sql =
        std::string("SELECT (extract(epoch FROM current_setting('") + name + "')::interval) * 1000)::int8";
    return session.run(sql.c_str()).integer(0, 0);
}

TEST_F(PostgresSourceTest, SessionsGetDefaultBoundsAndKeepTheSitesOwn)
{
    {
        const postgres_source::ConnectionString plain(connection_with_password);
        postgres_source::Connection session(plain);
        EXPECT_EQ(bound_ms(session, "lock_timeout"), 5000);
        EXPECT_EQ(bound_ms(session, "statement_timeout"), 30000);
        EXPECT_EQ(bound_ms(session, "idle_session_timeout"), 300000);
        EXPECT_EQ(session.idle_bound().count(), 300000);
    }
    {
        const postgres_source::ConnectionString given(with_keyword(
            connection_with_password, "options",
            "-c lock_timeout=250ms -c statement_timeout=7s -c idle_session_timeout=2s"));
        postgres_source::Connection session(given);
        EXPECT_EQ(bound_ms(session, "lock_timeout"), 250);
        EXPECT_EQ(bound_ms(session, "statement_timeout"), 7000);
        EXPECT_EQ(session.idle_bound().count(), 2000);
    }
    {
        // A bound the role carries is the site's too.
        StoredServer admin = stored();
        ASSERT_TRUE(admin.execute("ALTER ROLE CURRENT_USER IN DATABASE " + database + " SET lock_timeout = '3s'"))
            << admin.error();
        const postgres_source::ConnectionString plain(connection_with_password);
        postgres_source::Connection session(plain);
        EXPECT_EQ(bound_ms(session, "lock_timeout"), 3000);
        EXPECT_EQ(bound_ms(session, "statement_timeout"), 30000);
    }
}

// A statement that outlives the statement bound ends with a reason that says so.
TEST_F(PostgresSourceTest, AStatementPastItsBoundFailsAsTimedOut)
{
    const postgres_source::ConnectionString given(
        with_keyword(connection_with_password, "options", "-c statement_timeout=200ms"));
    postgres_source::Connection session(given);
    auto slow = std::async(std::launch::async, [&]() -> std::string {
        try {
            (void)session.run("SELECT pg_sleep(150)");
            return "no failure";
        } catch (const postgres_source::ServerError& error) {
            return error.what();
        }
    });
    ASSERT_EQ(slow.wait_for(kHangGuard), std::future_status::ready) << "the statement ran on without end";
    const std::string reason = slow.get();
    EXPECT_EQ(reason.rfind("timed out: ", 0), 0U) << reason;
    EXPECT_FALSE(session.lost());
}

TEST_F(PostgresSourceTest, DatabasesThatAreNotThisPluginsAreRefusedAndLeftAlone)
{
    struct Case {
        const char* name;
        std::string prepare;
        std::string reason;
    };
    const Case cases[] = {
        {"a newer schema version",
         "CREATE SCHEMA userprofile; CREATE TABLE userprofile.schema_version(version integer NOT NULL);"
         "INSERT INTO userprofile.schema_version VALUES (" + kNewer + ")",
         "profile schema version " + kNewer + " is newer than this plug-in's"},
        {"tables but no schema version", "CREATE SCHEMA userprofile; CREATE TABLE userprofile.notes(text text)",
         "holds tables but no schema version"},
        {"two versions", "CREATE SCHEMA userprofile; CREATE TABLE userprofile.schema_version(version integer);"
                         "INSERT INTO userprofile.schema_version VALUES (1), (1)",
         "does not hold exactly one version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoredServer server = stored();
        ASSERT_TRUE(server.execute("DROP SCHEMA IF EXISTS userprofile CASCADE")) << server.error();
        ASSERT_TRUE(server.execute(c.prepare)) << server.error();
        const auto before = server.query("SELECT string_agg(tablename, ',' ORDER BY tablename)::text FROM pg_tables "
                                         "WHERE schemaname = 'userprofile'");
        trace->clear();
        host_with(u"Plant1", RESULT_FAIL);
        EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::Load", c.reason}));
        EXPECT_EQ(server.query("SELECT string_agg(tablename, ',' ORDER BY tablename)::text FROM pg_tables "
                               "WHERE schemaname = 'userprofile'"),
                  before);
    }
}

TEST_F(PostgresSourceTest, ASchemaMadeNewerAfterLoadingRefusesCommitAndTheProfilesStay)
{
    Host host = host_with(u"Plant1");
    ASSERT_EQ(add(host, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
    StoredServer server = stored();
    ASSERT_TRUE(server.execute("UPDATE userprofile.schema_version SET version = " + kNewer)) << server.error();

    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::Save", "profile schema version " + kNewer + " is newer than this plug-in's"}));
    EXPECT_EQ(read(host, u"Plant1", u"alice", u"color"), Values{u"blue"});
    EXPECT_TRUE(server.context_names().empty());
}

}  // namespace
}  // namespace postgres_test
