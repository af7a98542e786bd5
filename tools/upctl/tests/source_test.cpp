// --source: sqlite:FILE is --db FILE; a postgresql:// URI makes the server source the data
// source. A source that cannot be used is a usage error that never echoes the URI (it may hold
// a password), and a server that cannot be reached is a failure whose lines hide the password.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tools/upctl/tests/upctl_process.h"

namespace upctl_test {
namespace {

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
        {{"--source", "mysql://op:Hunter2pw@db/plant"}, "invalid argument (0x80000004): --source: takes sqlite:FILE or a postgresql:// URI"},
        {{"--source", "sqlite:"}, "invalid argument (0x80000004): --source: takes sqlite:FILE or a postgresql:// URI"},
        {{"--source", db}, "invalid argument (0x80000004): --source: takes sqlite:FILE or a postgresql:// URI"},
        {{"--db", db, "--source", "postgresql://op:Hunter2pw@/plant"}, "invalid argument (0x80000004): --db excludes --source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Args args = c.args;
        args.insert(args.end(), {"add", "alice", "color", "Blue"});
        const Finished run = run_upctl(args);
        EXPECT_TRUE(fails_with(run, 2, c.line));
        // fails_with sets aside lines that hold a tab, so the whole error text is searched for the
        // password here.
        EXPECT_EQ(run.err.find("Hunter2pw"), std::string::npos) << run.err;
    }
    // Two cases name this path, and add creates a missing database when its source is accepted; no
    // file means the refusal came before the database was opened.
    EXPECT_FALSE(std::filesystem::exists(db));
}

TEST(SourceTest, AServerThatCannotBeReachedFailsAndHidesThePassword)
{
    TempFolder folder;
    // libpq takes a host that starts with a slash as the folder of a Unix socket. That folder does
    // not exist, so connecting fails without any network, and the port only goes into the socket
    // file's name.
    const std::string uri = "postgresql://op:Hunter2pw@/plant?host=" + folder.file("no-server") + "&port=5999";
    for (const Args& command : {Args{"read", "alice", "color"}, Args{"add", "alice", "color", "Blue"}}) {
        SCOPED_TRACE(::testing::PrintToString(command));
        Args args = {"--trace-level", "2", "--source", uri};
        args.insert(args.end(), command.begin(), command.end());
        const Finished run = run_upctl(args);
        // The line is expected without a reason, because at level 2 the reason is in the trace
        // lines. fails_with drops those by their tab, so the searches below go through the whole
        // text.
        EXPECT_TRUE(fails_with(run, 3, "failed (0x80000000): context Default could not be initialised"));
        EXPECT_NE(run.err.find("Core/UserProfilePostgres"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Hunter2pw"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Hunter2pw"), std::string::npos) << run.out;
    }
}

// Without trace lines the one failure line says why the server could not be reached.
TEST(SourceTest, AServerThatIsGoneIsNamedOnTheFailureLine)
{
    TempFolder folder;
    const std::string uri = "postgresql://op:Hunter2pw@/plant?host=" + folder.file("no-server") + "&port=5999";
    const Finished run = run_upctl({"--source", uri, "read", "alice", "color"});
    // Without --trace-level the same failure carries its reason on the line itself. Only the start
    // is fixed; the rest is searched for the system's reason and for the password.
    EXPECT_TRUE(fails_starting_with(run, 3,
                                    "failed (0x80000000): context Default could not be initialised: "
                                    "CUserProfilePostgresSource::Load, "));
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Hunter2pw"), std::string::npos) << run.err;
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
    // The text is copied before setenv, which may make the pointer from getenv invalid. Afterwards
    // old only tells a variable that was unset from one that was empty.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("PGPASSWORD", password.c_str(), 1);

    // The process id keeps runs that share the server out of each other's context.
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

    if (old != nullptr) ::setenv("PGPASSWORD", saved.c_str(), 1);
    else ::unsetenv("PGPASSWORD");
}

}  // namespace
}  // namespace upctl_test

namespace upctl_test {
namespace {

// contexts and compact on the server source: a context of this test's own is listed as it was
// committed, and VACUUM FULL leaves the profiles as they were.
TEST(SourceTest, ContextsAndCompactOnTheServer)
{
    const char* server = std::getenv("CF_TEST_POSTGRES_URI");
    if (server == nullptr || *server == '\0') GTEST_SKIP() << "no test server: run through with_server.sh";
    const std::string uri = server;
    // With its blanks the name must stay one argument and one line of the listing; the process id
    // sets it apart from other runs.
    const std::string context = "Upctl Admin " + std::to_string(::getpid());
    ASSERT_TRUE(succeeds(run_upctl({"--source", uri, "--context", context, "add", "alice", "color", "Blue"})));
    const Finished listed = run_upctl({"--source", uri, "contexts"});
    EXPECT_TRUE(succeeds(listed));
    const std::vector<std::string> names = lines_of(listed.out);
    // The server may hold contexts of other tests, so the list is searched and not compared whole.
    EXPECT_NE(std::find(names.begin(), names.end(), context), names.end()) << listed.out;

    ASSERT_TRUE(succeeds(run_upctl({"--source", uri, "--context", context, "remove-user", "alice"})));
    const Finished after = run_upctl({"--source", uri, "contexts"});
    EXPECT_TRUE(succeeds(after));
    const std::vector<std::string> left = lines_of(after.out);
    EXPECT_EQ(std::find(left.begin(), left.end(), context), left.end()) << "a context without users is not listed";

    // bob gives the context a stored profile again, so that the read after compact can show that
    // it survived.
    ASSERT_TRUE(succeeds(run_upctl({"--source", uri, "--context", context, "add", "bob", "size", "M"})));
    EXPECT_TRUE(succeeds(run_upctl({"--source", uri, "compact"})));
    EXPECT_TRUE(prints_lines(run_upctl({"--source", uri, "--context", context, "read", "bob", "size"}), {"M"}));
    EXPECT_EQ(listed.err.find(uri), std::string::npos);
}

}  // namespace
}  // namespace upctl_test
