// The shell: a script on standard input, failures that do not stop it, commits on request and
// at the end, and two shells that change one context at the same time.
#include "tools/upctl/tests/upctl_process.h"

#include <filesystem>

namespace upctl_test {
namespace {

using nlohmann::json;

class ShellTest : public ::testing::Test {
protected:
    TempFolder folder;
    TempFolder outputs;  // apart from the database, so that a test can take the database away
    std::string db = folder.file("profiles.db");
};

TEST_F(ShellTest, RunsAScriptAndCommitsAtTheEnd)
{
    const std::string script =
        "add alice color Blue Red\n"
        "\n"
        "add alice note \"two words\" \"say \\\"hi\\\"\" back\\slash\n"
        "read alice color\n"
        "read bob color\n"
        "add alice \"unclosed\n"
        "frob\n"
        "show alice\n"
        "remove alice color Blue\n"
        "show alice --json\n";
    const Finished run = run_upctl({"--db", db, "shell"}, script);
    EXPECT_EQ(run.status, 0) << run.err;
    // No prompt when standard input is not a terminal.
    const std::vector<std::string> expected = {
        "Blue", "Red", "color", "  Blue", "  Red", "note", "  back\\slash", "  say \"hi\"", "  two words"};
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_GE(lines.size(), expected.size()) << run.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
    const std::size_t json_start = run.out.find('{');
    ASSERT_NE(json_start, std::string::npos) << run.out;
    EXPECT_EQ(json::parse(run.out.substr(json_start)),
              json({{"user", "alice"},
                    {"keys", {{"color", {"Red"}}, {"note", {"back\\slash", "say \"hi\"", "two words"}}}}}));
    EXPECT_EQ(message_lines(run.err), (std::vector<std::string>{
                                          "not found (0x8000001C): user bob (line 5)",
                                          "invalid argument (0x80000004): a double quote is not closed (line 6)",
                                          "invalid argument (0x80000004): unknown command frob (line 7)",
                                      }));
    EXPECT_EQ(exported_users(db), json({{"alice", {{"color", {"Red"}}, {"note", {"back\\slash", "say \"hi\"", "two words"}}}}}));
}

TEST_F(ShellTest, QuitEndsTheScriptAndCommits)
{
    const Finished run = run_upctl({"--db", db, "shell"}, "add alice color Blue\nquit\nadd alice color Red\n");
    EXPECT_TRUE(succeeds(run));
    EXPECT_EQ(exported_users(db), json({{"alice", {{"color", {"Blue"}}}}}));
}

TEST_F(ShellTest, HelpListsTheShellCommands)
{
    const Finished run = run_upctl({"--db", db, "shell"}, "help\n");
    EXPECT_TRUE(succeeds(run));
    for (const char* command : {"read", "add", "set", "remove-key", "export", "import", "commit", "quit"})
        EXPECT_NE(run.out.find(std::string("  ") + command + " "), std::string::npos) << command << " in\n" << run.out;
}

TEST_F(ShellTest, CommitOnRequestIsSeenByAnotherProcessAtOnce)
{
    RunningShell shell({"--db", db}, outputs.path().string(), "shell");
    shell.send("add alice color Blue\ncommit\nread alice color\n");
    ASSERT_TRUE(shell.prints("Blue\n"));
    EXPECT_EQ(exported_users(db), json({{"alice", {{"color", {"Blue"}}}}}));
    shell.send("add alice color Red\n");
    EXPECT_TRUE(succeeds(shell.finish()));
    EXPECT_EQ(exported_users(db), json({{"alice", {{"color", {"Blue", "Red"}}}}}));
}

TEST_F(ShellTest, AFailedFinalCommitEndsWithStatus3)
{
    RunningShell shell({"--db", db}, outputs.path().string(), "shell");
    shell.send("add alice color Blue\nread alice color\n");
    ASSERT_TRUE(shell.prints("Blue\n"));
#ifdef _WIN32
    // Windows keeps an open database file from being removed; a folder in the journal's place
    // stops the change as surely.
    std::filesystem::create_directory(db + "-journal");
#else
    // Without its folder the database cannot take the change: its journal cannot be made.
    std::filesystem::remove_all(folder.path());
#endif
    EXPECT_TRUE(fails_starting_with(shell.finish(), 3, "failed (0x8"));
}

// Each shell loads the context before the other commits; the data source applies each one's
// own changes, so the second commit keeps the first one's.
TEST_F(ShellTest, TwoProcessesCommittingOneContextBothKeepTheirChanges)
{
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "carol", "color", "Green"})));
    RunningShell first({"--db", db}, outputs.path().string(), "first");
    first.send("add alice color Blue\nread alice color\n");
    ASSERT_TRUE(first.prints("Blue\n"));
    RunningShell second({"--db", db}, outputs.path().string(), "second");
    second.send("add bob size L\nremove-user carol\nread bob size\n");
    ASSERT_TRUE(second.prints("L\n"));

    EXPECT_TRUE(succeeds(first.finish()));
    EXPECT_TRUE(succeeds(second.finish()));
    EXPECT_EQ(exported_users(db), json({{"alice", {{"color", {"Blue"}}}}, {"bob", {{"size", {"L"}}}}}));
}

}  // namespace
}  // namespace upctl_test
