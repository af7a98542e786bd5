// --source: sqlite:FILE is --db FILE; a postgresql:// URI makes the server source the data
// source. A source that cannot be used is a usage error that never echoes the URI (it may hold
// a password), and a server that cannot be reached is a failure whose lines hide the password.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/platform.h"
#include "tools/upctl/tests/upctl_process.h"

namespace upctl_test {
namespace {

constexpr const char* kPasswordWarning =
    "warning: the --source URI holds a password, which the process list shows to other users; give it in "
    "PGPASSWORD, a password file or a service file instead (upctl help)";

// The run with the password warning taken out of its standard error, which held it once, before
// every other message line.
Finished past_warning(const Finished& run)
{
    const std::vector<std::string> messages = message_lines(run.err);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kPasswordWarning), 1) << run.err;
    EXPECT_TRUE(!messages.empty() && messages.front() == kPasswordWarning) << run.err;
    Finished rest = run;
    const std::string line = std::string(kPasswordWarning) + '\n';
    if (const auto at = rest.err.find(line); at != std::string::npos) rest.err.erase(at, line.size());
    return rest;
}

// A variable set for one test and given back its value at the end (nullptr: unset).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        if (old != nullptr) saved_ = old;
        had_ = old != nullptr;
        cf::platform::set_environment(name, value);
    }
    ~ScopedVariable() { cf::platform::set_environment(name_.c_str(), had_ ? saved_.c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::string saved_;
    bool had_ = false;
};

// The test server of with_server.sh, postgresql://ROLE:PASSWORD@/DATABASE?QUERY, taken apart.
struct TestServer {
    std::string role, password, database, query;
    std::string uri_without_password() const { return "postgresql://" + role + "@/" + database + "?" + query; }
};

std::optional<TestServer> test_server()
{
    const char* server = std::getenv("CF_TEST_POSTGRES_URI");
    if (server == nullptr || *server == '\0') return std::nullopt;
    const std::string given = server;
    const std::size_t start = std::string("postgresql://").size();
    const auto colon = given.find(':', start);
    const auto at = given.find("@/");
    const auto query = given.find('?');
    if (given.rfind("postgresql://", 0) != 0 || colon == std::string::npos || at == std::string::npos || colon > at ||
        query == std::string::npos || query < at)
        return std::nullopt;
    return TestServer{given.substr(start, colon - start), given.substr(colon + 1, at - colon - 1),
                      given.substr(at + 2, query - at - 2), given.substr(query + 1)};
}

TEST(SourceTest, SqliteSourceAndDbNameOneFile)
{
    TempFolder folder;
    const std::string db = folder.file("profiles.db");
    ASSERT_TRUE(succeeds(run_upctl({"--source", "sqlite:" + db, "add", "alice", "color", "Blue"})));
    EXPECT_TRUE(prints_lines(run_upctl({"--db", db, "read", "alice", "color"}), {"Blue"}));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Red"})));
    EXPECT_TRUE(prints_lines(run_upctl({"read", "alice", "color", "--source", "sqlite:" + db}), {"Blue", "Red"}));
}

TEST(SourceTest, AnUnusableSourceIsAUsageErrorThatDoesNotEchoIt)
{
    TempFolder folder;
    const std::string db = folder.file("profiles.db");
    const struct {
        Args args;
        std::string line;
    } cases[] = {
        {{"--source", "mysql://op:Hunter2pw@db/plant"}, "invalid argument (0x80000004): --source: takes sqlite:FILE or a postgresql:// URI or keyword=value pairs"},
        {{"--source", "sqlite:"}, "invalid argument (0x80000004): --source: takes sqlite:FILE or a postgresql:// URI or keyword=value pairs"},
        {{"--source", db}, "invalid argument (0x80000004): --source: takes sqlite:FILE or a postgresql:// URI or keyword=value pairs"},
        {{"--db", db, "--source", "postgresql://op:Hunter2pw@/plant"}, "invalid argument (0x80000004): --db excludes --source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Args args = c.args;
        args.insert(args.end(), {"add", "alice", "color", "Blue"});
        const Finished run = run_upctl(args);
        EXPECT_TRUE(fails_with(run, 2, c.line));
        EXPECT_EQ(run.err.find("Hunter2pw"), std::string::npos) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(db));
}

TEST(SourceTest, AServerThatCannotBeReachedFailsAndHidesThePassword)
{
    TempFolder folder;
#ifdef _WIN32
    // Windows hosts reach their servers over TCP only: a closed loopback port.
    const std::string uri = "postgresql://op:Hunter2pw@127.0.0.1:1/plant?connect_timeout=2";
    const char* const reason = "Connection refused";
#else
    const std::string uri = "postgresql://op:Hunter2pw@/plant?host=" + folder.file("no-server") + "&port=5999";
    const char* const reason = "No such file or directory";
#endif
    for (const Args& command : {Args{"read", "alice", "color"}, Args{"add", "alice", "color", "Blue"}}) {
        SCOPED_TRACE(::testing::PrintToString(command));
        Args args = {"--trace-level", "2", "--source", uri};
        args.insert(args.end(), command.begin(), command.end());
        const Finished run = past_warning(run_upctl(args));
        EXPECT_TRUE(fails_with(run, 3, "failed (0x80000000): context Default could not be initialised"));
        EXPECT_NE(run.err.find("Core/UserProfilePostgres"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Hunter2pw"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Hunter2pw"), std::string::npos) << run.out;
    }
}

// Without trace lines the one failure line says why the server could not be reached.
TEST(SourceTest, AServerThatIsGoneIsNamedOnTheFailureLine)
{
    TempFolder folder;
    const std::string uri = "postgresql://op:Hunter2pw@/plant?host=" + folder.file("no-server") + "&port=5999";
    const Finished run = past_warning(run_upctl({"--source", uri, "read", "alice", "color"}));
    EXPECT_TRUE(fails_starting_with(run, 3,
                                    "failed (0x80000000): context Default could not be initialised: "
                                    "CUserProfilePostgresSource::Load, "));
#ifndef _WIN32
    // A Unix socket folder that does not exist; a Windows libpq takes the host as a name.
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
#endif
    EXPECT_EQ(run.err.find("Hunter2pw"), std::string::npos) << run.err;
}

// Only a --source that gives a password itself draws the warning, once, whatever the command;
// the failure line never quotes the password.
TEST(SourceTest, APasswordInTheSourceIsWarnedOfOnce)
{
    TempFolder folder;
    const std::string socket = "host=" + folder.file("no-server") + "&port=5999";
    const struct {
        const char* name;
        std::string uri;
        bool warned;
    } cases[] = {
        {"user information", "postgresql://op:Hunter2pw@/plant?" + socket, true},
        {"query parameter", "postgresql://op@/plant?password=Hunter2pw&" + socket, true},
        {"no password", "postgresql://op@/plant?" + socket, false},
        {"an empty password", "postgresql://op:@/plant?" + socket, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Args& command : {Args{"read", "alice", "color"}, Args{"shell"}}) {
            SCOPED_TRACE(command.front());
            Args args = {"--source", c.uri};
            args.insert(args.end(), command.begin(), command.end());
            const Finished given = run_upctl(args, "read alice color\nread bob color\n");
            const Finished run = c.warned ? past_warning(given) : given;
            EXPECT_TRUE(fails_starting_with(run, 3, "failed (0x80000000): context Default could not be initialised: "));
            EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
            EXPECT_EQ(given.err.find("Hunter2pw"), std::string::npos) << given.err;
        }
    }
}

// A stray argument is quoted by the usage error, its password field masked.
TEST(SourceTest, AUsageErrorMasksAPasswordItQuotes)
{
    const Finished run = run_upctl({"read", "alice", "color", "postgresql://op:Hunter2pw@db.example/plant"});
    EXPECT_TRUE(fails_with(run, 2, "invalid argument (0x80000004): The following argument was not expected: "
                                   "postgresql://op:********@db.example/plant"));
}

// A password kept out of --source, where libpq looks for it: the environment, a password file, a
// service file. Without any the server refuses the station, so each place is what let it in.
TEST(SourceTest, APasswordOutsideTheSourceIsTakenAsLibpqTakesIt)
{
    const std::optional<TestServer> server = test_server();
    if (!server) GTEST_SKIP() << "no test server: run through with_server.sh";
    TempFolder folder;
    const std::string pass_file = folder.file("pgpass");
    write_file(pass_file, "*:*:*:" + server->role + ":" + server->password + "\n");
    std::filesystem::permissions(pass_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string service_file = folder.file("pg_service.conf");
    std::string service = "[cfstation]\ndbname=" + server->database + "\nuser=" + server->role + "\npassword=" +
                          server->password + "\n";
    // The query's host=...&port=... as lines of the service.
    for (std::size_t at = 0; at <= server->query.size();) {
        const auto end = std::min(server->query.find('&', at), server->query.size());
        service += server->query.substr(at, end - at) + "\n";
        at = end + 1;
    }
    write_file(service_file, service);
    const std::string nowhere = folder.file("absent");
    // The same server in the keyword form: the query's pairs, and a first host that is not there.
    std::string host, port;
    for (std::size_t at = 0; at <= server->query.size();) {
        const auto end = std::min(server->query.find('&', at), server->query.size());
        const std::string pair = server->query.substr(at, end - at);
        if (pair.rfind("host=", 0) == 0) host = pair.substr(5);
        if (pair.rfind("port=", 0) == 0) port = pair.substr(5);
        at = end + 1;
    }
    ASSERT_FALSE(host.empty() || port.empty()) << server->query;
    const std::string keywords = "dbname=" + server->database + " user=" + server->role + " host=" + nowhere + "," +
                                 host + " port=" + port + "," + port + " target_session_attrs=read-write";

    const struct {
        const char* name;
        const char* password;  // PGPASSWORD
        std::string pass_file;
        std::string uri;
        bool succeeds;
    } cases[] = {
        {"PGPASSWORD", server->password.c_str(), nowhere, server->uri_without_password(), true},
        {"PGPASSFILE", nullptr, pass_file, server->uri_without_password(), true},
        {"service file", nullptr, nowhere, "postgresql://?service=cfstation", true},
        {"service keyword", nullptr, nowhere, "service=cfstation", true},
        {"keyword form, PGPASSWORD", server->password.c_str(), nowhere, keywords, true},
        {"nowhere", nullptr, nowhere, server->uri_without_password(), false},
    };
    const ScopedVariable service_variable("PGSERVICEFILE", service_file.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedVariable password("PGPASSWORD", c.password);
        const ScopedVariable passfile("PGPASSFILE", c.pass_file.c_str());
        const std::string context = "upctl password " + std::to_string(::getpid()) + " " + c.name;
        const Finished added = run_upctl({"--source", c.uri, "--context", context, "add", "alice", "color", "Blue"});
        EXPECT_EQ(added.err.find("warning"), std::string::npos) << added.err;
        EXPECT_EQ(added.err.find(server->password), std::string::npos) << added.err;
        if (!c.succeeds) {
            EXPECT_TRUE(fails_starting_with(added, 3, "failed (0x80000000): context " + context + " could not be initialised: "));
            continue;
        }
        ASSERT_TRUE(succeeds(added));
        EXPECT_TRUE(prints_lines(run_upctl({"--source", c.uri, "--context", context, "read", "alice", "color"}), {"Blue"}));
        EXPECT_TRUE(succeeds(run_upctl({"--source", c.uri, "--context", context, "remove-user", "alice"})));
    }
}

// Against the test server of with_server.sh, the password kept in PGPASSWORD as a site keeps it.
TEST(SourceTest, TwoStationsShareOneServer)
{
    const char* server = std::getenv("CF_TEST_POSTGRES_URI");
    if (server == nullptr || *server == '\0') GTEST_SKIP() << "no test server: run through with_server.sh";
    const std::string given = server;
    // postgresql://ROLE:PASSWORD@/DATABASE?host=SOCKET&port=PORT, as with_server.sh makes it
    const auto colon = given.find(':', std::string("postgresql://").size());
    const auto at = given.find('@');
    ASSERT_TRUE(colon != std::string::npos && at != std::string::npos && colon < at) << "unexpected server URI form";
    const std::string password = given.substr(colon + 1, at - colon - 1);
    const std::string uri = given.substr(0, colon) + given.substr(at);
    const char* old = std::getenv("PGPASSWORD");
    const std::string saved = old != nullptr ? old : "";
    cf::platform::set_environment("PGPASSWORD", password.c_str());

    const std::string context = "upctl" + std::to_string(::getpid());
    const Args first = {"--source", uri, "--context", context};
    Args add = first;
    add.insert(add.end(), {"add", "alice", "color", "Blue"});
    ASSERT_TRUE(succeeds(run_upctl(add)));
    Args second = {"--context", context, "add", "alice", "color", "Red", "--source", uri};
    ASSERT_TRUE(succeeds(run_upctl(second)));
    Args read = first;
    read.insert(read.end(), {"read", "alice", "color"});
    const Finished run = run_upctl(read);
    EXPECT_TRUE(prints_lines(run, {"Blue", "Red"}));
    EXPECT_EQ(run.err.find(password), std::string::npos);

    cf::platform::set_environment("PGPASSWORD", old != nullptr ? saved.c_str() : nullptr);
}

}  // namespace
}  // namespace upctl_test

namespace upctl_test {
namespace {

// contexts and compact on the server source: a context of this test's own is listed as it was
// committed, and VACUUM FULL leaves the profiles as they were.
TEST(SourceTest, ContextsAndCompactOnTheServer)
{
    const std::optional<TestServer> server = test_server();
    if (!server) GTEST_SKIP() << "no test server: run through with_server.sh";
    // The password where a site keeps it: a --source holding it draws a warning.
    const ScopedVariable password("PGPASSWORD", server->password.c_str());
    const std::string uri = server->uri_without_password();
    const std::string context = "Upctl Admin " + std::to_string(::getpid());
    ASSERT_TRUE(succeeds(run_upctl({"--source", uri, "--context", context, "add", "alice", "color", "Blue"})));
    const Finished listed = run_upctl({"--source", uri, "contexts"});
    EXPECT_TRUE(succeeds(listed));
    const std::vector<std::string> names = lines_of(listed.out);
    EXPECT_NE(std::find(names.begin(), names.end(), context), names.end()) << listed.out;

    ASSERT_TRUE(succeeds(run_upctl({"--source", uri, "--context", context, "remove-user", "alice"})));
    const Finished after = run_upctl({"--source", uri, "contexts"});
    EXPECT_TRUE(succeeds(after));
    const std::vector<std::string> left = lines_of(after.out);
    EXPECT_EQ(std::find(left.begin(), left.end(), context), left.end()) << "a context without users is not listed";

    ASSERT_TRUE(succeeds(run_upctl({"--source", uri, "--context", context, "add", "bob", "size", "M"})));
    EXPECT_TRUE(succeeds(run_upctl({"--source", uri, "compact"})));
    EXPECT_TRUE(prints_lines(run_upctl({"--source", uri, "--context", context, "read", "bob", "size"}), {"M"}));
    EXPECT_EQ(listed.err.find(uri), std::string::npos);
}

}  // namespace
}  // namespace upctl_test
