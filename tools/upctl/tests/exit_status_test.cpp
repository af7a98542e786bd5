// Failures: each ends the process with its exit status and one line naming the result code,
// and leaves the stored profiles as they were.
#include "tools/upctl/tests/upctl_process.h"

#include <filesystem>

namespace upctl_test {
namespace {

// The database is passed explicitly through with_db and not by the fixture, because some tests
// need to name a different path or none.
class ExitStatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The last two commands leave alice with a key `empty` that has no values. The rows below
        // need it to tell "no value under key" from a key that does not exist.
        for (const Args& add : {Args{"add", "alice", "color", "Blue", "Red"}, Args{"add", "alice", "empty", "x"},
                                Args{"remove", "alice", "empty", "x"}})
            ASSERT_TRUE(succeeds(run_upctl(with_db(add))));
        // Taken once the profiles are complete; every failing command is checked against this
        // copy.
        stored = exported_users(db);
        // Two ways for an import to be wrong: this text breaks off in the middle and cannot be
        // parsed, while the next one is valid JSON with a plain string where an array of values
        // belongs.
        write_file(not_json, "{\"users\": {\"alice\": ");
        write_file(wrong_shape, R"({"users": {"alice": {"color": "Blue"}}})");
    }
    Args with_db(Args args) const
    {
        // The option goes first, ahead of the subcommand. With an empty argument list only --db
        // remains, which is how the row without a subcommand is made.
        args.insert(args.begin(), {"--db", db});
        return args;
    }

    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    TempFolder folder;
    std::string db = folder.file("profiles.db");
    std::string not_json = folder.file("not.json");
    std::string wrong_shape = folder.file("shape.json");
    nlohmann::json stored;
};

// One failing command with the status and the line it must end with. File names in `args` and
// `line` are placeholder words, filled in when the test runs.
struct BadCase {
    Args args;  // after --db
    int status;
    std::string line;
    bool whole = true;  // else the line starts so (a parser's description follows)
};

TEST_F(ExitStatusTest, BadInputIsReportedOnOneLine)
{
    // The rows are grouped by exit status. `set` on a missing key or user fails and creates
    // nothing. Names are found in any letter case but repeated as typed (EMPTY, ALICE), while
    // values must match exactly: blue is not found although Blue is stored. Removing several
    // values fails only when none of them is there.
    const BadCase cases[] = {
        // 1: what was asked for does not exist
        {{"read", "bob", "color"}, 1, "not found (0x8000001C): user bob"},
        {{"read", "alice", "size"}, 1, "not found (0x8000001C): key size of user alice"},
        {{"read", "alice", "EMPTY"}, 1, "not found (0x8000001C): no value under key EMPTY of user alice"},
        {{"set", "alice", "size", "L"}, 1, "not found (0x8000001C): key size of user alice"},
        {{"set", "bob", "size", "L"}, 1, "not found (0x8000001C): user bob"},
        {{"remove", "alice", "color", "blue"}, 1, "not found (0x8000001C): value blue of key color of user alice"},
        {{"remove", "alice", "size", "L"}, 1, "not found (0x8000001C): key size of user alice"},
        // several values of which none is there: nothing is removed
        {{"remove", "alice", "color", "Purple", "blue"}, 1,
         "not found (0x8000001C): values Purple, blue of key color of user alice"},
        {{"remove", "ALICE", "EMPTY", "x", "y", "z"}, 1, "not found (0x8000001C): values x, y, z of key EMPTY of user ALICE"},
        {{"remove", "alice", "size", "L", "M"}, 1, "not found (0x8000001C): key size of user alice"},
        {{"remove", "bob", "size", "L", "M"}, 1, "not found (0x8000001C): user bob"},
        {{"remove-key", "alice", "size"}, 1, "not found (0x8000001C): key size of user alice"},
        {{"remove-user", "bob"}, 1, "not found (0x8000001C): user bob"},
        {{"show", "bob"}, 1, "not found (0x8000001C): user bob"},
        // 2: the command line or an argument cannot be used
        {{}, 2, "invalid argument (0x80000004): A subcommand is required"},
        {{"frob", "alice"}, 2, "invalid argument (0x80000004): unknown command frob"},
        {{"read", "alice"}, 2, "invalid argument (0x80000004): KEY is required"},
        {{"add", "alice", "color"}, 2, "invalid argument (0x80000004): VALUE is required"},
        {{"remove-user"}, 2, "invalid argument (0x80000004): USER is required"},
        {{"read", "alice", "color", "extra"}, 2, "invalid argument (0x80000004): The following argument was not expected: extra"},
        {{"--trace-level", "8", "read", "alice", "color"}, 2,
         "invalid argument (0x80000004): --trace-level: Value 8 not in range 0 to 7"},
        {{"add", "", "color", "Blue"}, 2, "invalid argument (0x80000004): the user name is empty"},
        {{"add", "alice", "", "Blue"}, 2, "invalid argument (0x80000004): the key is empty"},
        {{"remove-user", ""}, 2, "invalid argument (0x80000004): the user name is empty"},
        {{"--context", "", "read", "alice", "color"}, 2,
         "invalid argument (0x80000004): context  could not be initialised"},
        {{"import", "NOT_JSON"}, 2, "invalid argument (0x80000004): NOT_JSON: ", false},
        {{"import", "WRONG_SHAPE"}, 2,
         "invalid argument (0x80000004): WRONG_SHAPE: key \"color\" of user \"alice\" is not an array of values"},
        // 3: anything else
        {{"import", "MISSING"}, 3, "failed (0x80000000): cannot read MISSING: No such file or directory"},
    };
    // Puts the real paths in place of the placeholder words, in the arguments and in the expected
    // line alike. The search starts again from the beginning after each replacement, so a path
    // must not itself contain one of the words, or the loop would not end.
    const auto replaced = [&](std::string text) {
        for (const auto& [name, path] : {std::pair<std::string, std::string>{"NOT_JSON", not_json},
                                         {"WRONG_SHAPE", wrong_shape}, {"MISSING", folder.file("missing.json")}})
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), path);
        return text;
    };
    for (const BadCase& c : cases) {
        Args args;
        for (const std::string& arg : c.args) args.push_back(replaced(arg));
        const std::string line = replaced(c.line);
        SCOPED_TRACE(::testing::PrintToString(args));
        const Finished run = run_upctl(with_db(args));
        // For a parser's error only the start of the line is fixed, up to the file's name; the
        // description after it belongs to the JSON library.
        EXPECT_TRUE(c.whole ? fails_with(run, c.status, line) : fails_starting_with(run, c.status, line));
        // A failing command prints no partial result, so a script that reads its standard output
        // gets nothing.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(exported_users(db), stored) << "a failed command changes nothing";
    }
}

TEST_F(ExitStatusTest, ADirectoryAsDatabaseFails)
{
    // One command that reads, one that writes and one that exports everything: all three must load
    // the data source first, so they fail alike.
    for (const Args& command : {Args{"read", "alice", "color"}, Args{"add", "alice", "color", "Green"}, Args{"export"}}) {
        SCOPED_TRACE(::testing::PrintToString(command));
        // Built by hand because with_db would name the regular database; here the path is the
        // test's own folder.
        Args args = {"--db", folder.path().string()};
        args.insert(args.end(), command.begin(), command.end());
        // Without trace lines the failure line says why.
        EXPECT_TRUE(fails_with(run_upctl(args), 3,
                               "failed (0x80000000): context Default could not be initialised: "
                               "CUserProfileSqliteSource::Load, database " +
                                   folder.path().string() + ": cannot use the file: " + folder.path().string() +
                                   " is not a regular file"));
    }
}

// A mistyped --db must not answer "not found" from a new empty database: the commands that only
// read fail naming the file and make none; those that write still make it.
TEST_F(ExitStatusTest, ACommandThatOnlyReadsMakesNoDatabase)
{
    // SetUp does not make this file, and no command before the final `add` may make it.
    const std::string missing = folder.file("mistyped.db");
    const std::string reason = "database " + missing + ": the file does not exist (a host that only reads makes no database)";
    // The commands that go through the component share this beginning. `contexts` asks the data
    // source directly, so its row has a different one with the same reason at the end.
    const std::string loading = "failed (0x80000000): context Default could not be initialised: CUserProfileSqliteSource::Load, ";
    struct Case {
        Args args;
        std::string line;
    };
    // --source with sqlite: must behave just as --db does. `watch` is here because it must fail at
    // once and not wait for a change in a database that does not exist.
    const std::vector<Case> cases = {
        {{"--db", missing, "read", "alice", "color"}, loading + reason},
        {{"--db", missing, "show", "alice"}, loading + reason},
        {{"--db", missing, "export", "--json"}, loading + reason},
        {{"--source", "sqlite:" + missing, "export"}, loading + reason},
        {{"--db", missing, "watch", "--changes", "1"}, loading + reason},
        {{"--db", missing, "contexts"},
         "failed (0x80000000): the data source could not list its contexts: CUserProfileSqliteSource::ListContexts, " +
             reason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_TRUE(fails_with(run_upctl(c.args), 3, c.line));
        // Checked after every row, so each following command also starts without the file.
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
    // A command that writes makes the database at the same path, and the read that failed in the
    // first row now succeeds.
    ASSERT_TRUE(succeeds(run_upctl({"--db", missing, "add", "alice", "color", "Blue"})));
    EXPECT_TRUE(prints_lines(run_upctl({"--db", missing, "read", "alice", "color"}), {"Blue"}));
}

TEST_F(ExitStatusTest, HelpIsNoFailure)
{
    // Asking for help ends with status 0 and needs no database, whereas a command line without any
    // subcommand is an error with status 2.
    const Finished run = run_upctl({"--help"});
    EXPECT_TRUE(succeeds(run));
    // One command's name stands for the list of commands, so the test does not depend on the
    // layout of the help text.
    EXPECT_NE(run.out.find("remove-user"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace upctl_test
