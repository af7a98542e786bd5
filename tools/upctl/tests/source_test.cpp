// --source: sqlite:FILE is --db FILE; a postgresql:// URI makes the server source the data
// source. A source that cannot be used is a usage error that never echoes the URI (it may hold
// a password), and a server that cannot be reached is a failure whose lines hide the password.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <libpq-fe.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include "platform/platform.h"
#include "tools/upctl/tests/one_value_changes.h"
#include "tools/upctl/tests/replace_race.h"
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
    // --source stands after the command here, so it is accepted on either side. Both values must
    // appear, since each add used a different spelling of the same file.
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
        {"keyword form", "host=" + folder.file("no-server") + " port=5999 dbname=plant user=op password=Hunter2pw", true},
        {"keyword form, no password", "host=" + folder.file("no-server") + " port=5999 dbname=plant user=op", false},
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

// Full restores racing each other on the server: the later commit wins whole.
TEST(SourceTest, TwoRestoresAtOnceOnTheServerLeaveExactlyOneOfTheFiles)
{
    const std::optional<TestServer> server = test_server();
    if (!server) GTEST_SKIP() << "no test server: run through with_server.sh";
    const ScopedVariable password("PGPASSWORD", server->password.c_str());
    const struct {
        const char* name;
        int rounds;
        int users;
    } cases[] = {{"small files", 30, 20}, {"large files", 1, 20000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder;
        const std::string context = "Upctl Replace " + std::to_string(::getpid()) + " " + c.name;
        race_replaces({"--source", server->uri_without_password(), "--context", context}, context, folder, c.rounds,
                      c.users);
    }
}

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

// On the server as on a file: each one-value change loads only the user it names and stores
// what a whole load stores.
TEST(SourceTest, OneValueChangesOnTheServerStoreWhatAShellStores)
{
    const std::optional<TestServer> server = test_server();
    if (!server) GTEST_SKIP() << "no test server: run through with_server.sh";
    const ScopedVariable password("PGPASSWORD", server->password.c_str());
    const std::string uri = server->uri_without_password();
    check_one_value_changes_store_as_a_shell_does(
        [&](Args args) {
            args.insert(args.begin(), {"--source", uri});
            return args;
        },
        "Upctl Changes " + std::to_string(::getpid()));
}

// A connection that ends up unencrypted to a host other than this machine is said once on
// standard error, or, when the trace level is 2 or more, once as the plug-in's trace line; one on
// the machine or encrypted is not. The command works either way.
TEST(SourceTest, AnUnencryptedConnectionToAnotherHostIsWarnedOfOnce)
{
    const std::optional<TestServer> server = test_server();
    // Copied at once: setting a variable may move the environment (Windows).
    const char* port_given = std::getenv("CF_TEST_POSTGRES_PORT");
    const std::string port = port_given != nullptr ? port_given : "";
    const char* outer_given = std::getenv("CF_TEST_POSTGRES_OUTER_ADDRESS");
    const std::string outer = outer_given != nullptr ? outer_given : "";
    if (!server || port.empty()) GTEST_SKIP() << "no test server: run through with_server.sh";
    const ScopedVariable password("PGPASSWORD", server->password.c_str());
    const auto uri_to = [&](const std::string& host, const char* sslmode) {
        return "postgresql://" + server->role + "@" + host + ":" + port + "/" + server->database + "?sslmode=" + sslmode;
    };
    constexpr std::string_view kWarning = "warning: the connection to the server is not encrypted (host ";
    const struct {
        const char* name;
        std::string uri;
        bool trace;          // --trace-level 2
        bool leaves;         // to the machine's network address
        int said, traced;    // warning lines on standard error, as messages and as trace lines
    } cases[] = {
        {"the test server as given (a Unix-domain socket; under Wine 127.0.0.1)", server->uri_without_password(), false,
         false, 0, 0},
        {"127.0.0.1 without TLS", uri_to("127.0.0.1", "disable"), false, false, 0, 0},
        {"the machine's network address with TLS", uri_to(outer, "require"), false, true, 0, 0},
        {"the machine's network address without TLS", uri_to(outer, "disable"), false, true, 1, 0},
        {"the same at trace level 2", uri_to(outer, "disable"), true, true, 0, 1},
    };
    const std::string context = "upctl transport " + std::to_string(::getpid());
    for (const auto& c : cases) {
        if (c.leaves && outer.empty()) continue;
        SCOPED_TRACE(c.name);
        Args args = {"--source", c.uri, "--context", context};
        if (c.trace) args.insert(args.end(), {"--trace-level", "2"});
        args.push_back("shell");
        // A commit, the refresh after it and a second load: more than one connection.
        const Finished run = run_upctl(args, "add alice color Blue\ncommit\nread alice color\nremove-user alice\n");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Blue"), std::string::npos) << run.out;
        const std::vector<std::string> messages = message_lines(run.err);
        const auto said = std::count_if(messages.begin(), messages.end(),
                                        [&](const std::string& line) { return line.rfind(kWarning, 0) == 0; });
        EXPECT_EQ(said, c.said) << run.err;
        int traced = 0;
        for (const std::string& line : lines_of(run.err))
            if (line.find('\t') != std::string::npos && line.find("\t2\t" + std::string(kWarning)) != std::string::npos)
                ++traced;
        EXPECT_EQ(traced, c.traced) << run.err;
        if (c.said + c.traced > 0) {
            EXPECT_NE(run.err.find(std::string(kWarning) + outer + ", port " + port + ")"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("sslmode=verify-full"), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.err.find(server->password), std::string::npos);
    }
    if (outer.empty()) GTEST_SKIP() << "no network address but loopback here: the host forms are TransportTest's";
}

#ifndef _WIN32
// The test server's control program (with_server.sh): "stop" or "start"; false when it failed.
bool server_control(const char* action)
{
    const char* program = std::getenv("CF_TEST_POSTGRES_SERVER");
    if (program == nullptr || *program == '\0') return false;
    return std::system((shell_quoted(program) + " " + action).c_str()) == 0;
}

// How many of the lines of `text` are exactly `line`.
std::size_t count_lines(const std::string& text, const std::string& line)
{
    const std::vector<std::string> lines = lines_of(text);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class ServerWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = test_server();
        if (!server || std::getenv("CF_TEST_POSTGRES_SERVER") == nullptr)
            GTEST_SKIP() << "no test server: run through with_server.sh";
        password.emplace("PGPASSWORD", server->password.c_str());
        uri = server->uri_without_password();
        context = "Upctl Watch " + std::to_string(::getpid()) + " " +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override
    {
        if (stopped) (void)server_control("start");  // a test that failed half-way
    }
    ::testing::AssertionResult stop()
    {
        stopped = server_control("stop");
        return stopped ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the server did not stop";
    }
    ::testing::AssertionResult start_again()
    {
        stopped = !server_control("start");
        return !stopped ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the server did not start";
    }
    Args on_server(Args args) const
    {
        args.insert(args.begin(), {"--source", uri, "--context", context});
        return args;
    }
    // Sets alice's color to v<round> until `done` or the watch ended (at most 200 rounds).
    void set_until(std::future<Finished>& watching, const std::function<bool()>& done)
    {
        while (!done() && watching.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready && round < 200)
            ASSERT_TRUE(succeeds(run_upctl(on_server({"set", "alice", "color", "v" + std::to_string(++round)}))));
    }

    std::optional<TestServer> server;
    std::optional<ScopedVariable> password;
    std::string uri, context;
    TempFolder outputs;
    int round = 0;
    bool stopped = false;
};

// The server stops and comes back within the reconnect budget: the watch goes on, and the
// change committed once the server is back is printed once.
TEST_F(ServerWatchTest, AWatchRidesOutAServerStopAndPrintsTheChangeMadeMeanwhileOnce)
{
    ASSERT_TRUE(succeeds(run_upctl(on_server({"add", "alice", "color", "Blue"}))));
    Start start;
    start.stdout_to = outputs.file("watch.out");
    auto watching =
        std::async(std::launch::async, [&] { return run_upctl_as(start, on_server({"watch", "alice", "--changes", "4"})); });
    set_until(watching, [&] { return !read_file(start.stdout_to).empty(); });
    // The last set may still be on its way: one or two changes so far.
    ASSERT_LE(count_lines(read_file(start.stdout_to), "alice"), 2u) << read_file(start.stdout_to);

    ASSERT_TRUE(stop());
    EXPECT_EQ(watching.wait_for(std::chrono::seconds(2)), std::future_status::timeout) << "the watch ended";
    ASSERT_TRUE(start_again());
    ASSERT_TRUE(succeeds(run_upctl(on_server({"set", "alice", "color", "meanwhile"}))));
    const auto printed = [&] { return count_lines(read_file(start.stdout_to), "    meanwhile") > 0; };
    for (int i = 0; i < 300 && !printed() && watching.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
    }
    ASSERT_TRUE(printed()) << read_file(start.stdout_to);
    set_until(watching, [] { return false; });
    const Finished watched = watching.get();
    EXPECT_EQ(watched.status, 0) << watched.err;
    const std::string out = read_file(start.stdout_to);
    EXPECT_EQ(count_lines(out, "alice"), 4u) << out;
    EXPECT_EQ(count_lines(out, "    meanwhile"), 1u) << out;
}

// The sessions ever made to the test database, as the server counts them.
long long sessions_made(PGconn* connection)
{
    PGresult* result = PQexec(connection, "SELECT sessions FROM pg_stat_database WHERE datname = current_database()");
    const long long count = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                                ? std::atoll(PQgetvalue(result, 0, 0))
                                : -1;
    PQclear(result);
    return count;
}

// A watch keeps its data-source instances and its one session from change to change: the only
// sessions made meanwhile are those of the commands that commit.
TEST_F(ServerWatchTest, EveryCommitIsPrintedOnceInOrder)
{
    check_a_watch_prints_every_commit_once([&](Args args) { return on_server(std::move(args)); },
                                           outputs.file("err"));
}

TEST_F(ServerWatchTest, AWatchMakesNoSessionPerChange)
{
    ASSERT_TRUE(succeeds(run_upctl(on_server({"add", "alice", "color", "Blue"}))));
    Start start;
    start.stdout_to = outputs.file("watch.out");
    start.time_limit_seconds = 120;
    auto watching =
        std::async(std::launch::async, [&] { return run_upctl_as(start, on_server({"watch", "alice", "--changes", "5"})); });
    set_until(watching, [&] { return !read_file(start.stdout_to).empty(); });
    // The last set may still be on its way: it is waited for.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t first = count_lines(read_file(start.stdout_to), "alice");
    ASSERT_LE(first, 2u);

    PGconn* counter = PQconnectdb(std::getenv("CF_TEST_POSTGRES_URI"));
    ASSERT_EQ(PQstatus(counter), CONNECTION_OK) << PQerrorMessage(counter);
    const long long before = sessions_made(counter);
    constexpr int kCommits = 3;
    for (int i = 1; i <= kCommits; ++i) {
        ASSERT_TRUE(succeeds(run_upctl(on_server({"set", "alice", "color", "later" + std::to_string(i)}))));
        const std::string printed = "    later" + std::to_string(i);
        for (int wait = 0; wait < 300 && count_lines(read_file(start.stdout_to), printed) == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(count_lines(read_file(start.stdout_to), printed), 1u) << read_file(start.stdout_to);
    }
    // A session's end reaches the server's counts a moment after its program ended.
    long long after = sessions_made(counter);
    for (int wait = 0; wait < 100 && after < before + kCommits; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = sessions_made(counter);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after = sessions_made(counter);
    PQfinish(counter);
    EXPECT_EQ(after - before, kCommits) << "sessions made while the watch printed " << kCommits << " changes";
    set_until(watching, [] { return false; });
    EXPECT_EQ(watching.get().status, 0);
}

// A server that stays away past the budget ends the watch with status 3 and the reason.
TEST_F(ServerWatchTest, AWatchEndsWithAClearFailureWhenTheServerStaysAwayPastTheBudget)
{
    ASSERT_TRUE(succeeds(run_upctl(on_server({"add", "alice", "color", "Blue"}))));
    Start start;
    start.stdout_to = outputs.file("watch.out");
    start.environment = "CF_USERPROFILE_RECONNECT_MS=1000";
    auto watching =
        std::async(std::launch::async, [&] { return run_upctl_as(start, on_server({"watch", "alice"})); });
    set_until(watching, [&] { return !read_file(start.stdout_to).empty(); });
    ASSERT_FALSE(read_file(start.stdout_to).empty());
    ASSERT_TRUE(stop());
    if (watching.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ASSERT_TRUE(start_again());
        FAIL() << "the watch did not end";
    }
    const Finished watched = watching.get();
    ASSERT_TRUE(start_again());
    EXPECT_TRUE(fails_starting_with(watched, 3, "failed (0x80000000): waiting for a change of context " + context))
        << watched.err;
    EXPECT_NE(watched.err.find("stayed out of reach for 1000 ms"), std::string::npos) << watched.err;
}

// The server's processes, read from /proc: the main one (postmaster.pid beside the control
// program's data folder) and every child of it.
std::vector<int> server_processes()
{
    const char* program = std::getenv("CF_TEST_POSTGRES_SERVER");
    std::ifstream pid_file(std::filesystem::path(program).parent_path() / "data" / "postmaster.pid");
    int main_process = 0;
    pid_file >> main_process;
    if (main_process <= 1) return {};
    std::vector<int> pids{main_process};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto end = line.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream rest(line.substr(end + 1));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        if (parent == main_process) pids.push_back(std::stoi(name));
    }
    return pids;
}

// Suspended (SIGSTOP) until destroyed: a server that accepts connections and answers nothing.
class Frozen {
public:
    explicit Frozen(std::vector<int> pids) : pids_(std::move(pids))
    {
        for (const int pid : pids_) (void)::kill(pid, SIGSTOP);
    }
    ~Frozen()
    {
        for (const int pid : pids_) (void)::kill(pid, SIGCONT);
    }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

private:
    std::vector<int> pids_;
};

// A frozen server holds a command no longer than the connection bound: it fails as timed out.
TEST_F(ServerWatchTest, AFrozenServerEndsACommandAsTimedOut)
{
    ASSERT_TRUE(succeeds(run_upctl(on_server({"add", "alice", "color", "Blue"}))));
    const std::vector<int> pids = server_processes();
    ASSERT_GE(pids.size(), 2u) << "the server's processes were not found";
    Finished read;
    {
        const Frozen frozen(pids);
        auto reading = std::async(std::launch::async, [&] { return run_upctl(on_server({"read", "alice", "color"})); });
        if (reading.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            // Let go by the server's return.
        }
        read = reading.get();
    }
    EXPECT_TRUE(fails_starting_with(read, 3, "failed (0x80000000): context " + context + " could not be initialised: "))
        << read.err;
    EXPECT_NE(read.err.find("timed out"), std::string::npos) << read.err;
    EXPECT_TRUE(prints_lines(run_upctl(on_server({"read", "alice", "color"})), {"Blue"}));
}

// Waiting stations hold one session each: as many as nearly fill the server's slots all wait
// at once, and an administrator still connects and commits, which wakes every one of them.
TEST_F(ServerWatchTest, WaitingStationsNearlyFillingTheServerLeaveRoomForAnAdministrator)
{
    // The test server has 60 slots, 3 of them kept for superusers.
    constexpr int kWatchers = 50;
    ASSERT_TRUE(succeeds(run_upctl(on_server({"add", "alice", "color", "Blue"}))));
    // A watcher that never sees a change (the administrator could not commit) is ended.
    Start start;
    start.time_limit_seconds = 120;
    std::vector<std::future<Finished>> watchers;
    for (int i = 0; i < kWatchers; ++i)
        watchers.push_back(
            std::async(std::launch::async, [&] { return run_upctl_as(start, on_server({"watch", "--changes", "1"})); }));
    // All of them up and waiting at once: a watcher the server refused would have ended.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int ended_early = 0;
    for (std::future<Finished>& watcher : watchers)
        ended_early += watcher.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_EQ(ended_early, 0);
    const auto all_ended = [&] {
        return std::all_of(watchers.begin(), watchers.end(), [](std::future<Finished>& watcher) {
            return watcher.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    // Each watcher ends at the first change it sees; the administrator's commits go on until
    // every one has seen one (those that were still loading see a later one).
    int admin_failures = 0;
    for (int i = 0; i < 100 && !all_ended(); ++i) {
        const Finished set = run_upctl(on_server({"set", "alice", "color", "admin" + std::to_string(i)}));
        if (!succeeds(set) && admin_failures++ == 0) ADD_FAILURE() << "the administrator's commit failed: " << set.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    int printed = 0;
    int failed_watchers = 0;
    for (std::future<Finished>& watcher : watchers) {
        const Finished watched = watcher.get();
        if (watched.status != 0 && failed_watchers++ == 0) ADD_FAILURE() << "a watcher failed: " << watched.err;
        printed += watched.out.find("    admin") != std::string::npos;
    }
    EXPECT_EQ(failed_watchers, 0);
    EXPECT_EQ(printed, kWatchers);
}
#endif

}  // namespace
}  // namespace upctl_test
