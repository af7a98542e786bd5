// What upctl says: no trace lines unless asked for, and then none from calls that were bound to
// fail; a failure's one line says why, also without trace lines; files that import cannot take
// say what they are.
#include "tools/upctl/tests/upctl_process.h"

#include <filesystem>

#include "platform/platform.h"

namespace upctl_test {
namespace {

using nlohmann::json;

class MessagesTest : public DatabaseTest {};

// At level 2 every failed call of the component writes a line: commands that succeed write
// none, so they went only through calls that succeed.
TEST_F(MessagesTest, SuccessfulCommandsMakeNoFailingCalls)
{
    std::string users;
    // The first entry takes no comma, so the text runs "user0": {...},"user1": {...} up to user29
    // and stays one valid object body. Each user also carries a key with an empty list.
    for (int i = 0; i < 30; ++i)
        users += std::string(i == 0 ? "" : ",") + "\"user" + std::to_string(i) +
                 "\": {\"color\": [\"Blue\", \"Red\"], \"empty\": [], \"size\": [\"M\"]}";
    const std::string many = "{\"context\": \"Default\", \"users\": {" + users + "}}";
    struct Case {
        const char* name;
        // Each step runs as an upctl process of its own on the case's new database, with no trace
        // level given; only the command is held to silence.
        std::vector<Args> before;
        Args command;
        std::string input;
    };
    const Case cases[] = {
        {"import into an empty context", {}, {"import", "-"}, many},
        {"import over keys that exist", {{"add", "user3", "color", "Green"}, {"add", "user4", "note", "x"}},
         {"import", "-"}, many},
        {"import --replace", {{"add", "user3", "color", "Green"}, {"add", "zed", "note", "x"}},
         {"import", "--replace", "-"}, many},
        {"remove of several values, some absent", {{"add", "alice", "color", "Blue", "Red"}},
         {"remove", "alice", "color", "Blue", "Purple"}, {}},
        {"export in a shell", {{"add", "alice", "color", "Blue"}}, {"shell"}, "add bob size M\nexport\n"},
        {"import --replace in a shell", {{"add", "alice", "color", "Blue"}},
         {"shell"}, "add bob size M\nimport --replace FILE\n"},
    };
    write_file(file, many);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // own must outlive the runs below, since its end removes the folder; pointing db into it
        // gives each case a database that does not exist yet.
        const TempFolder own;
        db = own.file("profiles.db");
        for (const Args& step : c.before) ASSERT_TRUE(succeeds(upctl(step)));
        // upctl puts --db in front, so the program gets --db, the file, --trace-level 2 and then
        // the command.
        Args args = {"--trace-level", "2"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        std::string input = c.input;
        // FILE is four characters long and occurs at most once in an input, so a single
        // replacement is enough; the other inputs pass unchanged.
        if (const auto at = input.find("FILE"); at != std::string::npos) input.replace(at, 4, file);
        const Finished run = upctl(args, input);
        EXPECT_EQ(run.status, 0);
        // The raw text is compared, because succeeds looks only at lines without a tab and would
        // let trace lines pass.
        EXPECT_EQ(run.err, "") << "no line at all, trace lines included";
    }
}

TEST_F(MessagesTest, AFailureSaysWhyWithoutTraceLines)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX shell to start upctl from another folder, through PATH or with variables";
#endif
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "color", "Blue"})));
    // This file exists and can be opened, so the expected failure comes from preparing a statement
    // and not from a missing file.
    write_file(folder.file("garbage.db"), std::string(8192, 'g'));
    const std::string bin = std::filesystem::path(UPCTL_PROGRAM).parent_path().string();
    struct Case {
        const char* name;
        // This goes into the shell command as it stands, so values are quoted in the table: bare,
        // the | in missing_source.so|{...} would start a pipe.
        std::string environment;
        Args args;
        std::string line;
    };
    // The lines are compared whole, paths included. The cases about finding a data source leave
    // out --db, which would choose the source itself.
    const Case cases[] = {
        {"a file that is no database", {}, {"--db", folder.file("garbage.db"), "read", "alice", "color"},
         "failed (0x80000000): context Default could not be initialised: CUserProfileSqliteSource::Load, database " +
             folder.file("garbage.db") + ": preparing a statement: file is not a database"},
        {"a database in a folder that does not exist", {}, {"--db", folder.file("gone/profiles.db"), "add", "a", "k", "v"},
         "failed (0x80000000): context Default could not be initialised: CUserProfileSqliteSource::Load, database " +
             folder.file("gone/profiles.db") + ": cannot create the file: No such file or directory"},
        {"a data-source module that is missing",
         "CF_PLUGIN_USERPROFILESOURCE=" + shell_quoted("missing_source.so|{7D2E5A19-3C84-4B6F-A1D0-5E9F2C7B8A34}"),
         {"read", "alice", "color"},
         "failed (0x80000000): context Default could not be initialised: CreateMainPluginByKey, key UserProfileSource: "
         "module " + bin + "/missing_source.so could not be loaded: " + bin +
             "/missing_source.so: cannot open shared object file: No such file or directory"},
        {"no data source registered", "CF_PLUGIN_REGISTRY=" + shell_quoted(folder.file("none.conf")),
         {"read", "alice", "color"},
         "failed (0x80000000): context Default could not be initialised: CreateMainPluginByKey, no plug-in "
         "registered for key UserProfileSource (variable CF_PLUGIN_USERPROFILESOURCE unset or empty, registry file " +
             folder.file("none.conf") + ")"},
        {"no data source registered, for contexts", "CF_PLUGIN_REGISTRY=" + shell_quoted(folder.file("none.conf")),
         {"contexts"},
         "class not available (0x80000021): the data source could not be created (looked for under "
         "UserProfileSource in " + folder.file("none.conf") + ", named by CF_PLUGIN_REGISTRY): CreateMainPluginByKey, "
         "no plug-in registered for key UserProfileSource (variable CF_PLUGIN_USERPROFILESOURCE unset or empty, "
         "registry file " + folder.file("none.conf") + ")"},
        {"an import file that is a folder", {}, {"--db", db, "import", folder.path().string()},
         "failed (0x80000000): cannot read " + folder.path().string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start start;
        start.environment = c.environment;
        // run_upctl_as is called directly because the fixture's upctl would add --db to every
        // case. Status 3 is expected throughout, for code 0x80000021 too.
        EXPECT_TRUE(fails_with(run_upctl_as(start, c.args), 3, c.line));
    }
}

// A registration value that cannot be taken apart: the failure line and the trace line quote
// it with the password field masked and everything else as written, from the variable and from
// the registry file alike.
TEST_F(MessagesTest, AMalformedRegistrationValueIsQuotedWithoutItsPassword)
{
    const std::string module = "userprofile_postgres" + std::string(cf::platform::module_suffix);
    const std::string typo = "|{4B9C1E6D-8F27-4A35-B0E4-61D7C3A95F2X}|";
    const struct {
        const char* name;
        std::string value;
        std::string shown;
    } cases[] = {
        {"URI", module + typo + "postgresql://op:Pired5xq@db.example/expired",
         module + typo + "postgresql://op:********@db.example/expired"},
        {"keywords", module + typo + "host=db.example password=Pired5xq dbname=expired",
         module + typo + "host=db.example password=******** dbname=expired"},
        {"quoted keyword", module + typo + "host=db.example password='Pired5xq \\'q' dbname=expired",
         module + typo + "host=db.example password=******** dbname=expired"},
    };
    const std::string registry = folder.file("plugins.conf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = "failed (0x80000000): context Default could not be initialised: "
                                     "CreateMainPluginByKey, key UserProfileSource: malformed value \"" +
                                     c.shown + "\": class identifier is not of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
        write_file(registry, "UserProfileSource = " + c.value + "\n");
        for (const bool in_file : {false, true}) {
            SCOPED_TRACE(in_file ? "registry file" : "variable");
            cf::platform::set_environment("CF_PLUGIN_USERPROFILESOURCE", in_file ? nullptr : c.value.c_str());
            cf::platform::set_environment("CF_PLUGIN_REGISTRY", in_file ? registry.c_str() : nullptr);
            const Finished plain = run_upctl({"read", "alice", "color"});
            EXPECT_TRUE(fails_with(plain, 3, expected));
            const Finished traced = run_upctl({"--trace-level", "2", "read", "alice", "color"});
            EXPECT_EQ(traced.status, 3);
            EXPECT_NE(traced.err.find("malformed value \"" + c.shown + "\""), std::string::npos) << traced.err;
            for (const Finished* run : {&plain, &traced}) EXPECT_EQ(run->err.find("Pired5xq"), std::string::npos) << run->err;
        }
    }
    cf::platform::set_environment("CF_PLUGIN_USERPROFILESOURCE", nullptr);
    cf::platform::set_environment("CF_PLUGIN_REGISTRY", nullptr);
}

// Where the tool and its README disagreed, each answer now says what the README says.
TEST_F(MessagesTest, NamesAndLinesThatSayNothingAreRefusedOrReported)
{
    const std::string blank_context = folder.file("blank.json"), empty_user = folder.file("empty.json"),
                      empty_key = folder.file("key.json");
    write_file(blank_context, R"({"context": "  ", "users": {"alice": {"color": ["Blue"]}}})");
    write_file(empty_user, R"({"users": {"alice": {"color": ["Blue"]}, "": {"size": ["M"]}}})");
    write_file(empty_key, R"({"users": {"alice": {"color": ["Blue"]}, "bob": {"": ["M"]}}})");
    struct Case {
        Args args;
        int status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--context", " ", "add", "alice", "color", "Blue"}, 2,
         "invalid argument (0x80000004): the context name holds only blanks"},
        {{"--context", "\t ", "contexts"}, 2, "invalid argument (0x80000004): the context name holds only blanks"},
        {{"import", blank_context}, 2, "invalid argument (0x80000004): " + blank_context + ": \"context\" holds only blanks"},
        {{"import", empty_user}, 2,
         "invalid argument (0x80000004): " + empty_user + ": a user name is empty, which the component cannot keep"},
        {{"import", empty_key}, 2, "invalid argument (0x80000004): import of key \"\" of user \"bob\": the key is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_TRUE(fails_with(upctl(c.args), c.status, c.line));
    }
    EXPECT_EQ(exported_users(db), json::object()) << "nothing of a refused import is committed";

    // A registry line that is not KEY = VALUE is passed over, and said so.
    const std::string registry = folder.file("plugins.conf");
    write_file(registry, "this line says nothing\nUserProfileSource = " + folder.file("missing_source.so") +
                             "|{7D2E5A19-3C84-4B6F-A1D0-5E9F2C7B8A34}|" + db + "\n");
    cf::platform::set_environment("CF_PLUGIN_REGISTRY", registry.c_str());
    const Finished run = run_upctl({"read", "alice", "color"});
    cf::platform::set_environment("CF_PLUGIN_REGISTRY", nullptr);
    EXPECT_EQ(run.status, 3);
    const std::vector<std::string> lines = message_lines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], "CreateMainPluginByKey, key UserProfileSource: registry file " + registry +
                            ", line 1 skipped: no '=' between key and value");
}

// Every option's description starts in one column, none runs into the option's name.
TEST_F(MessagesTest, HelpKeepsEachDescriptionApartFromItsOption)
{
    const Finished run = run_upctl({"--help"});
    ASSERT_TRUE(succeeds(run));
    std::size_t column = 0;
    int options = 0;
    bool in_options = false;
    for (const std::string& line : lines_of(run.out)) {
        if (line == "Options:") in_options = true;
        else if (line.empty()) in_options = false;
        if (!in_options || line.rfind("  -", 0) != 0) continue;
        ++options;
        const std::size_t gap = line.find("  ", 2);
        ASSERT_NE(gap, std::string::npos) << line;
        const std::size_t text = line.find_first_not_of(' ', gap);
        if (column == 0) column = text;
        EXPECT_EQ(text, column) << line;
    }
    EXPECT_GE(options, 5) << run.out;
    EXPECT_NE(run.out.find("0 none, 2 failures, 4 to 7 everything"), std::string::npos) << run.out;
}

// The units that Windows and Linux stations fold apart (folding_table on both): a name that holds
// one is stored under two spellings, so upctl says so and names the spelling both fold alike.
TEST_F(MessagesTest, ANameThatTheTwoPlatformsFoldApartIsPointedOut)
{
    struct Case {
        std::string unit;  // UTF-8
        std::string code;
        std::string lower;  // as a Linux station folds it
    };
    const std::vector<Case> cases = {
        {"\xC4\xB0", "U+0130", "i"},          {"\xC7\x85", "U+01C5", "\xC7\x86"}, {"\xC7\x88", "U+01C8", "\xC7\x89"},
        {"\xC7\x8B", "U+01CB", "\xC7\x8C"}, {"\xC7\xB2", "U+01F2", "\xC7\xB3"}, {"\xCF\xB4", "U+03F4", "\xCE\xB8"},
        {"\xE1\xBA\x9E", "U+1E9E", "\xC3\x9F"}, {"\xE2\x84\xA6", "U+2126", "\xCF\x89"}, {"\xE2\x84\xAA", "U+212A", "k"},
        {"\xE2\x84\xAB", "U+212B", "\xC3\xA5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string name = c.unit + "Sabel";
        const Finished run = upctl({"add", name, "color", "Blue"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(message_lines(run.err),
                  std::vector<std::string>{"warning: user " + name + " holds " + c.code +
                                           ", which Windows and Linux stations fold apart; where both kinds share a "
                                           "store, write it as " + c.lower + "sabel"});
    }
    EXPECT_EQ(message_lines(upctl({"add", "isabel", "color", "Blue"}).err), std::vector<std::string>{});
    write_file(file, "{\"users\": {\"\xC4\xB0" "sabel\": {\"\xE2\x84\xAA" "ey\": [\"v\"]}, \"bob\": {\"k\": [\"v\"]}}}");
    const Finished imported = upctl({"import", file});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(message_lines(imported.err),
              std::vector<std::string>{"warning: user \xC4\xB0sabel holds U+0130, which Windows and Linux stations fold "
                                       "apart; where both kinds share a store, write it as isabel (and 1 more names of "
                                       "the file)"});
}

TEST_F(MessagesTest, ImportSaysWhatItTakes)
{
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "color", "Blue"})));
    const Finished text = upctl({"export"});
    ASSERT_TRUE(succeeds(text));
    // Without --json, export writes an indented text form, which import must refuse with status 2.
    write_file(file, text.out);
    EXPECT_TRUE(fails_starting_with(upctl({"import", file}), 2,
                                    "invalid argument (0x80000004): " + file +
                                        ": not JSON; import reads the JSON form that export --json writes ("));
    // This text begins as JSON and breaks off inside an object, so the parser's own syntax error
    // is expected in place of the hint about export --json.
    write_file(file, "{\"users\": {\"alice\": ");
    EXPECT_TRUE(fails_starting_with(upctl({"import", file}), 2,
                                    "invalid argument (0x80000004): " + file + ": [json.exception.parse_error.101]"));
}

TEST_F(MessagesTest, ValuesThatBeginWithADashFollowTwoDashes)
{
    EXPECT_TRUE(succeeds(upctl({"add", "alice", "note", "--", "-x", "--y", "-"})));
    // Values come back sorted: "-" is a prefix of the other two, and "--y" precedes "-x" because -
    // (45) comes before x (120).
    EXPECT_TRUE(prints_lines(upctl({"read", "alice", "note"}), {"-", "--y", "-x"}));
    EXPECT_TRUE(succeeds(upctl({"set", "alice", "note", "--", "-z"})));
    EXPECT_TRUE(prints_lines(upctl({"read", "alice", "note"}), {"-z"}));
    EXPECT_TRUE(succeeds(upctl({"shell"}, "add alice note -- -w\n")));
    // The shell honours the two dashes in its own lines too; its add keeps the -z that set left,
    // and -w sorts before it.
    EXPECT_TRUE(prints_lines(upctl({"read", "alice", "note"}), {"-w", "-z"}));
}

// A failure names what it did not find by the first 40 bytes of the name and its length: a huge
// argument or shell line does not fill the message.
TEST_F(MessagesTest, AFailureQuotesTheStartOfALongName)
{
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "color", "Blue"})));
    const std::string user(10'000, 'u');
    const std::string key(100, 'k');
    const std::string value(41, 'v');
    const std::string line(200'000, 'w');
    struct Case {
        Args args;
        std::string input;
        std::string line;
    };
    const Case cases[] = {
        {{"read", user, "color"}, "", "not found (0x8000001C): user " + std::string(40, 'u') + "... (10000 bytes)"},
        {{"read", "alice", key}, "",
         "not found (0x8000001C): key " + std::string(40, 'k') + "... (100 bytes) of user alice"},
        {{"remove", "alice", "color", value}, "",
         "not found (0x8000001C): value " + std::string(40, 'v') + "... (41 bytes) of key color of user alice"},
        {{"remove", "alice", "color", value, "x"}, "",
         "not found (0x8000001C): values " + std::string(40, 'v') + "... (44 bytes) of key color of user alice"},
        {{"remove", "alice", "color", std::string(37, 'v'), "x"}, "",
         "not found (0x8000001C): values " + std::string(37, 'v') + ", x of key color of user alice"},
        {{"shell"}, "read " + line + " color\n",
         "not found (0x8000001C): user " + std::string(40, 'w') + "... (200000 bytes) (line 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(fails_with(upctl(c.args, c.input), 1, c.line));
    }
}

}  // namespace
}  // namespace upctl_test
