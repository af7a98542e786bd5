// What an administrator asks besides profile changes: the version and help, import from
// standard input, the contexts of the store, a full restore with import --replace, and compact,
// which gives the free pages back. A data source without administration says so (status 3).
#include "tools/upctl/tests/upctl_process.h"

#include <filesystem>

namespace upctl_test {
namespace {

using nlohmann::json;

// The tests reassign `db` to aim the following upctl calls at another database file.
class AdminTest : public DatabaseTest {};

TEST_F(AdminTest, VersionAndHelpAreNoFailure)
{
    struct Case {
        Args args;
        std::string printed;  // a part of the output
    };
    // Each help fragment begins and ends with a newline, so it matches one whole line including
    // its column spacing. Rewording an option's help text means changing it here too.
    const Case cases[] = {
        {{"--version"}, "upctl " UPCTL_VERSION "\n"},
        {{"help"}, "\n  contexts                              list the contexts that the data source holds\n"},
        {{"--help"}, "\n  compact                               give the data source's free space back (the store shrinks)\n"},
        {{"import", "--help"}, "\n  --replace                             remove the users and keys that the file does not hold: a full restore\n"},
        {{"shell", "--help"}, "\n                                        go on after a failing line\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Finished run = run_upctl(c.args);
        EXPECT_TRUE(succeeds(run));
        EXPECT_NE(run.out.find(c.printed), std::string::npos) << run.out;
    }
    EXPECT_FALSE(std::filesystem::exists(db)) << "no data source is reached";
}

TEST_F(AdminTest, ImportReadsStandardInput)
{
    // Gives the export something to carry: its output becomes the standard input of the import
    // below.
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "color", "Blue"})));
    const Finished exported = upctl({"export", "--json"});
    ASSERT_TRUE(succeeds(exported));
    // From here upctl works on a second database that holds nothing yet, so alice can only get
    // there through standard input.
    db = folder.file("other.db");
    EXPECT_TRUE(succeeds(upctl({"import", "-"}, exported.out)));
    EXPECT_EQ(exported_users(db), json({{"alice", {{"color", {"Blue"}}}}}));
    // The text form is refused at its first character, the 'a' of alice. The JSON parser's own
    // wording is part of the expected line, so a change in that wording fails here.
    EXPECT_TRUE(fails_with(upctl({"import", "-"}, "alice color Blue\n"), 2,
                           "invalid argument (0x80000004): standard input: not JSON; import reads the JSON form that "
                           "export --json writes ([json.exception.parse_error.101] parse error at line 1, column 1: "
                           "syntax error while parsing value - invalid literal; last read: 'a')"));
    // In a shell standard input holds the commands.
    EXPECT_TRUE(fails_with(upctl({"shell"}, "import -\n"), 2,
                           "invalid argument (0x80000004): import - reads standard input, which holds the shell's "
                           "commands (line 1)"));
}

TEST_F(AdminTest, ContextsListsTheContextsThatHoldUsers)
{
    // Plant1 and plant1 are one context, listed once under the later spelling. Emptied loses its
    // only user and so drops out of the list. The expected order compares first letters by code: D
    // (0x44), Z (0x5A), p (0x70).
    for (const Args& change : {Args{"--context", "Plant1", "add", "alice", "color", "Blue"},
                               Args{"add", "bob", "size", "M"},
                               Args{"--context", "Zoë's plant", "add", "carol", "size", "S"},
                               Args{"--context", "Emptied", "add", "dave", "size", "S"},
                               Args{"--context", "Emptied", "remove-user", "dave"},
                               Args{"--context", "plant1", "add", "erin", "size", "L"}})
        ASSERT_TRUE(succeeds(upctl(change)));
    // As last committed, in the ordinal order of the stored names.
    EXPECT_TRUE(prints_lines(upctl({"contexts"}), {"Default", "Zoë's plant", "plant1"}));
    EXPECT_TRUE(prints_lines(run_upctl({"--db", folder.file("new.db"), "contexts"}), {}));
}

TEST_F(AdminTest, ImportReplaceMakesTheContextExactlyTheFile)
{
    // The key `empty` has no values and must still be restored, so a replace may not treat an
    // empty list as a missing key.
    const std::string restored = R"({"context": "Default", "users": {
        "alice": {"color": ["Blue"], "empty": []},
        "bob": {"size": ["M"]}}})";
    const json expected = {{"alice", {{"color", {"Blue"}}, {"empty", json::array()}}}, {"bob", {{"size", {"M"}}}}};
    // `before` holds commands that each run as their own process, `import` is the command under
    // test, and `input` is its standard input, used by the shell cases.
    struct Case {
        const char* name;
        std::vector<Args> before;
        Args import;  // FILE stands for the file
        std::string input;
    };
    // What has to vanish differs by row: a key and a user stored earlier, nothing at all, changes
    // made in the same shell session before the import, and names whose letter case differs from
    // the file's. In the last row ALICE must come out as alice, and the `show` after the import
    // must still find the user.
    const Case cases[] = {
        {"one command", {{"add", "alice", "color", "Red"}, {"add", "alice", "note", "x"}, {"add", "carol", "size", "S"}},
         {"import", "--replace", "FILE"}, {}},
        {"into an empty context", {}, {"import", "--replace", "FILE"}, {}},
        {"in a shell, after changes of its own",
         {{"add", "carol", "size", "S"}},
         {"shell"},
         "add dave size L\nadd alice note x\nimport FILE --replace\n"},
        {"in a shell, users in another letter case", {{"add", "ALICE", "Note", "x"}, {"add", "Carol", "size", "S"}},
         {"shell"}, "import --replace FILE\nshow alice\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case gives it a database of its own, so nothing is left over from the
        // row before.
        const TempFolder own;
        db = own.file("profiles.db");
        write_file(file, restored);
        for (const Args& step : c.before) ASSERT_TRUE(succeeds(upctl(step)));
        // zed lives in a context that the file does not name; the final check proves that the
        // replace stayed within Default.
        ASSERT_TRUE(succeeds(upctl({"--context", "Plant1", "add", "zed", "size", "XL"})));
        Args args;
        // The path is known only at run time. An argument is swapped when it is exactly FILE; in
        // the shell script the first occurrence is swapped, which is enough because each script
        // names the file once.
        for (const std::string& arg : c.import) args.push_back(arg == "FILE" ? file : arg);
        std::string input = c.input;
        if (const auto at = input.find("FILE"); at != std::string::npos) input.replace(at, 4, file);
        EXPECT_TRUE(succeeds(upctl(args, input)));
        EXPECT_EQ(exported_users(db), expected);
        EXPECT_EQ(exported_users(db, "Plant1"), json({{"zed", {{"size", {"XL"}}}}})) << "other contexts stay";
    }
}

TEST_F(AdminTest, CompactGivesTheFreePagesBack)
{
    // Notes of 400 letters plus the user's number, for user0 to user399, come to more than 160,000
    // bytes of values. That makes the space freed later large beside what an almost empty database
    // needs. One shell takes all the lines, which saves starting 400 processes.
    std::string script;
    for (int i = 0; i < 400; ++i)
        script += "add user" + std::to_string(i) + " note \"" + std::string(400, 'x') + std::to_string(i) + "\"\n";
    ASSERT_TRUE(succeeds(upctl({"shell"}, script)));
    // One user outside the removal, to show that compacting keeps live data.
    ASSERT_TRUE(succeeds(upctl({"add", "keeper", "color", "Blue"})));
    std::string removal;
    for (int i = 0; i < 400; ++i) removal += "remove-user user" + std::to_string(i) + "\n";
    ASSERT_TRUE(succeeds(upctl({"shell"}, removal)));
    // Measured after the removal and before compacting, so the size still includes the pages that
    // the removed users left free.
    const auto full = std::filesystem::file_size(db);

    EXPECT_TRUE(succeeds(upctl({"compact"})));
    const auto compacted = std::filesystem::file_size(db);
    // The file must shrink to less than a quarter: from 200,000 bytes, for example, to below
    // 50,000. A ratio leaves room for the database's fixed overhead, which an exact size would
    // not.
    EXPECT_LT(compacted * 4, full) << "from " << full << " bytes to " << compacted;
    EXPECT_EQ(exported_users(db), json({{"keeper", {{"color", {"Blue"}}}}}));
}

TEST_F(AdminTest, ASourceWithoutAdministrationSaysSo)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX shell to start upctl from another folder, through PATH or with variables";
#endif
    // The scripted data source is expected in the same folder as the upctl program.
    const std::string scripted = (std::filesystem::path(UPCTL_PROGRAM).parent_path() / "userprofile_scripted.so").string();
    // The value has the form module|class id. It is quoted because a shell would take the bare '|'
    // as a pipe.
    const std::string variable =
        "CF_PLUGIN_USERPROFILESOURCE=" + shell_quoted(scripted + "|{A3C1E7F2-5B64-4D1A-9E2F-7C8B0D4A6E13}");
    // Both commands fail with the same line because the interface is asked for before either
    // operation starts.
    for (const char* command : {"contexts", "compact"}) {
        SCOPED_TRACE(command);
        Start start;
        start.program = UPCTL_PROGRAM;
        start.environment = variable;
        EXPECT_TRUE(fails_with(run_upctl_as(start, {command}), 3,
                               "no interface (0x80000009): the data source offers no administration (it cannot list "
                               "contexts or compact its store)"));
    }
}

}  // namespace
}  // namespace upctl_test
