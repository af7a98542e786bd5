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

TEST_F(ShellTest, KeepGoingRunsAScriptPastItsFailuresAndCommitsAtTheEnd)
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
    const Finished run = run_upctl({"--db", db, "shell", "--keep-going"}, script);
    EXPECT_EQ(run.status, 1) << "the first failure's status\n" << run.err;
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

// A NUL would cut a name at it and make a value that no import takes back: every line that holds
// one is refused, whichever word it is in, and nothing of it reaches the store.
TEST_F(ShellTest, ALineWithANulCharacterIsRefusedWhereverTheNulIs)
{
    using namespace std::string_literals;
    const std::string refused = "invalid argument (0x80000004): the line holds a NUL character, which names and values "
                                "cannot hold (line ";
    const Finished run = run_upctl({"--db", db, "shell", "--keep-going"},
                                   "add us\0er k v\nadd u k\0ey v\nadd u2 k x\0\n# a comment\0\nadd u3 k x\n"s);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(message_lines(run.err),
              (std::vector<std::string>{refused + "1)", refused + "2)", refused + "3)", refused + "4)"}));
    EXPECT_EQ(exported_users(db), json({{"u3", {{"k", {"x"}}}}}));
    const Finished exported = run_upctl({"--db", db, "export", "--json"});
    ASSERT_TRUE(succeeds(exported));
    TempFolder other;
    write_file(other.file("b.json"), exported.out);
    EXPECT_TRUE(succeeds(run_upctl({"--db", other.file("r.db"), "import", other.file("b.json")})));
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

// How a script ends: a script stops at its first failing line and commits nothing since its
// last commit, unless it keeps going; the status is always the first failure's.
TEST_F(ShellTest, TheFirstFailureDecidesTheStatus)
{
    struct Case {
        const char* name;
        Args flags;
        std::string script;
        int status;
        std::size_t failures;  // lines reported
        json stored;           // the users afterwards
    };
    const std::string failing = "add alice color Blue\ncommit\nadd alice color Red\nread bob size\nadd alice size L\n";
    const Case cases[] = {
        {"a script stops at a failing line", {}, failing, 1, 1, {{"alice", {{"color", {"Blue"}}}}}},
        {"--stop-on-error says the same", {"--stop-on-error"}, failing, 1, 1, {{"alice", {{"color", {"Blue"}}}}}},
        {"--keep-going commits the rest", {"--keep-going"}, failing, 1, 1,
         {{"alice", {{"color", {"Blue", "Red"}}, {"size", {"L"}}}}}},
        {"a usage error first", {"--keep-going"}, "add alice\nremove-user bob\nadd alice color Blue\n", 2, 2,
         {{"alice", {{"color", {"Blue"}}}}}},
        {"a quote left open", {}, "add alice color \"Blue\n", 2, 1, json::object()},
        {"comments and blank lines are passed over", {},
         "# a comment\n\n   \t\n  # an indented comment\n#add bob size M\nadd alice color Blue\n", 0, 0,
         {{"alice", {{"color", {"Blue"}}}}}},
        {"a # inside a line is a value", {}, "add alice note # x\n", 0, 0, {{"alice", {{"note", {"#", "x"}}}}}},
        {"no failure", {}, "add alice color Blue\nread alice color\n", 0, 0, {{"alice", {{"color", {"Blue"}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder own;
        db = own.file("profiles.db");
        Args args = {"--db", db, "shell"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const Finished run = run_upctl(args, c.script);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(message_lines(run.err).size(), c.failures) << run.err;
        EXPECT_EQ(exported_users(db), c.stored);
    }
}

// export in a session shows the session's own state; after its own commit the session sees
// what others committed meanwhile.
TEST_F(ShellTest, ASessionSeesItsOwnChangesAndAfterACommitThoseOfOthers)
{
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "bob", "size", "M"})));
    RunningShell shell({"--db", db}, outputs.path().string(), "shell");
    shell.send("add alice color Blue\nremove-user bob\nexport --json\nread alice color\n");
    ASSERT_TRUE(shell.prints("Blue\n"));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "carol", "size", "S"})));  // another process
    shell.send("export\nread alice color\n");
    ASSERT_TRUE(shell.prints("}\nBlue\nalice\n  color\n    Blue\nBlue\n"));
    shell.send("commit\nexport\nread carol size\n");
    ASSERT_TRUE(shell.prints("Blue\nalice\n  color\n    Blue\ncarol\n  size\n    S\nS\n"));
    const Finished run = shell.finish();
    EXPECT_TRUE(succeeds(run));
    const std::size_t start = run.out.find('{'), end = run.out.find("}\n}\n");
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << run.out;
    EXPECT_EQ(json::parse(run.out.substr(start, end + 3 - start)),
              json({{"context", "Default"}, {"users", {{"alice", {{"color", {"Blue"}}}}}}}));
    EXPECT_EQ(exported_users(db), json({{"alice", {{"color", {"Blue"}}}}, {"carol", {{"size", {"S"}}}}}));
}

}  // namespace
}  // namespace upctl_test
