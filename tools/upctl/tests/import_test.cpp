// import restores exactly what the file holds, or refuses the file whole: text the component
// would cut (a NUL character) or merge (two spellings of one folded name) is refused with
// status 2 naming the entry, keys without values come back, and the file's context is the one
// restored unless --context names another, which then takes --into.
#include "tools/upctl/tests/upctl_process.h"

#include <filesystem>
#include <fstream>

namespace upctl_test {
namespace {

using nlohmann::json;

// Tests which import files are refused, which context a file goes to, and that an export can be
// imported without loss. SetUp gives alice the color Green in both Default and Plant1, so every
// test starts from a store with something to lose. The files are written to `file` and imported by
// a separate upctl process, and the outcome is read back with exported_users or a second export.
// Tests that need an empty store point `db` at a new folder first.
class ImportTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(succeeds(upctl({"add", "alice", "color", "Green"})));
        ASSERT_TRUE(succeeds(upctl({"--context", "Plant1", "add", "alice", "color", "Green"})));
    }
};

TEST_F(ImportTest, WhatTheComponentWouldCutOrMergeIsRefused)
{
    struct Case {
        std::string text;
        std::string line;  // after "invalid argument (0x80000004): FILE: "
    };
    const Case cases[] = {
        {R"({"users": {"a\u0000b": {"color": ["Blue"]}}})", R"(user "a\u0000b" holds a NUL character)"},
        {R"({"users": {"bob": {"co\u0000lor": ["Blue"]}}})", R"(key "co\u0000lor" of user "bob" holds a NUL character)"},
        {R"({"users": {"bob": {"color": ["Blue", "Bl\u0000ue"]}}})",
         R"(a value of key "color" of user "bob" holds a NUL character)"},
        {R"({"context": "Def\u0000ault", "users": {}})", R"("context" holds a NUL character)"},
        {R"({"users": {"Bob": {"color": ["Blue"]}, "carol": {"x": ["1"]}, "BOB": {"size": ["M"]}}})",
         R"(users "Bob" and "BOB" are one user (names are kept lower-cased): keep one of them)"},
        {R"({"users": {"Zoë": {"color": ["Blue"]}, "ZOË": {"size": ["M"]}}})",
         R"(users "Zoë" and "ZOË" are one user (names are kept lower-cased): keep one of them)"},
        {R"({"users": {"bob": {"Key": ["Blue"], "KEY": ["Red"]}}})",
         R"(keys "Key" and "KEY" of user "bob" are one key (names are kept lower-cased): keep one of them)"},
        {R"({"users": {"bob": {"color": ["Blue"]}, "bob": {"color": ["Red"]}}})", R"(user "bob" appears twice)"},
        {R"({"users": {"bob": {"color": ["Blue"], "color": ["Red"]}}})", R"(key "color" of user "bob" appears twice)"},
        {R"({"users": {}, "users": {"bob": {"color": ["Red"]}}})", R"("users" appears twice)"},
        {R"({"users": {"bob": {"color": ["Blue", 7]}}})", R"(key "color" of user "bob" holds a value that is not a string)"},
        {R"({"users": {"bob": {"color": [["Blue"]]}}})", R"(key "color" of user "bob" holds a value that is not a string)"},
        {R"({"users": {"bob": ["color"]}})", R"(user "bob" is not an object of keys)"},
        {R"({"context": 1, "users": {}})", R"("context" is not a string)"},
        {R"({"context": "Default"})", R"("users" is missing or not an object)"},
        {R"(["users"])", R"(the top level is not an object)"},
    };
    // One snapshot serves all rows, because none of the refused files may change the store.
    const json before = exported_users(db);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(file, c.text);
        // The message names the file by the path given on the command line, followed by the entry
        // at fault.
        EXPECT_TRUE(fails_with(upctl({"import", file}), 2, "invalid argument (0x80000004): " + file + ": " + c.line));
        EXPECT_EQ(exported_users(db), before) << "a refused file changes nothing";
    }
}

TEST_F(ImportTest, TheFilesContextIsRestoredUnlessAnotherIsChosen)
{
    const std::string plant1 = R"({"context": "Plant1", "users": {"bob": {"size": ["M"]}}})";
    struct Case {
        const char* name;
        Args args;  // FILE stands for the file
        int status;
        std::string line;               // the one message line of a refusal
        std::string context_with_bob;  // empty: none
    };
    // The file holds Plant1. PLANT1 is the same context, so it needs no --into; Plant2 is another
    // one and is refused without it. With --into alone no other context has been named, so bob
    // still goes to Plant1.
    const Case cases[] = {
        {"without --context: the file's", {"import", "FILE"}, 0, {}, "Plant1"},
        {"--context in another letter case", {"--context", "PLANT1", "import", "FILE"}, 0, {}, "Plant1"},
        {"another --context is refused", {"--context", "Plant2", "import", "FILE"}, 2,
         "invalid argument (0x80000004): FILE holds context \"Plant1\", not \"Plant2\": give --into to import it there", {}},
        {"another --context with --into", {"--context", "Plant2", "import", "FILE", "--into"}, 0, {}, "Plant2"},
        {"--into alone keeps the default", {"import", "--into", "FILE"}, 0, {}, "Plant1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a store of its own, otherwise bob from an earlier case would still be
        // found in Plant1. These stores also lack the alice that SetUp added to the first one.
        const TempFolder own;
        db = own.file("profiles.db");
        write_file(file, plant1);
        Args args;
        for (const std::string& arg : c.args) args.push_back(arg == "FILE" ? file : arg);
        const Finished run = upctl(args);
        std::string line = c.line;
        // The refusal quotes the path, which is known only now. For the rows that succeed the line
        // is empty and nothing is replaced.
        if (const auto at = line.find("FILE"); at != std::string::npos) line.replace(at, 4, file);
        if (c.status == 0) EXPECT_TRUE(succeeds(run));
        else EXPECT_TRUE(fails_with(run, c.status, line));
        // All three contexts are searched, so a bob in the wrong place is noticed as well as a
        // missing one. After a refusal the expected name is empty and equals none of them, so bob
        // must be nowhere.
        for (const char* context : {"Default", "Plant1", "Plant2"}) {
            const json users = exported_users(db, context);
            EXPECT_EQ(users.contains("bob"), c.context_with_bob == context) << context << ": " << users.dump();
        }
    }
}

// Every tricky text that export writes comes back from import exactly.
// The file's name is UTF-8 text on every system; Windows opens it by its wide form, as --db.
TEST_F(ImportTest, AFileWhoseNameIsNotAsciiIsRead)
{
    const std::string named = folder.file("sauvegarde-\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC-\xC4\xB0.json");
    std::ofstream(std::filesystem::path(std::u8string(named.begin(), named.end())), std::ios::binary)
        << R"({"context": "Default", "users": {"alice": {"color": ["Blue"]}}})";
    EXPECT_TRUE(succeeds(upctl({"import", named})));
    EXPECT_EQ(exported_users(db), nlohmann::json({{"alice", {{"color", {"Blue"}}}}}));
}

// Every tricky text that export writes comes back from import exactly.
TEST_F(ImportTest, ExportThenImportIsLossless)
{
    // Blue and blue have to remain two values, and spaces, a tab, quotes, a backslash and the
    // empty string must come through unchanged. The key empty loses its only value in the third
    // step and is exported as an empty array.
    const std::vector<Args> changes = {
        {"add", "alice", "color", "Blue", "Red", "blue"},
        {"add", "alice", "empty", "gone"},
        {"remove", "alice", "empty", "gone"},
        {"add", "Zoë", "greeting", "Grüße 日本 😀", "", "  spaced  ", "tab\there", "\"quoted\" \\ back"},
        {"add", "o'brien", "key'); drop table x; --", "'; --"},
    };
    for (const Args& change : changes) ASSERT_TRUE(succeeds(upctl(change)));
    const Finished exported = upctl({"export", "--json"});
    ASSERT_TRUE(succeeds(exported));
    write_file(file, exported.out);

    // The import goes into a new, empty store, so nothing already there can hide an entry that was
    // lost on the way.
    const TempFolder other;
    db = other.file("profiles.db");
    ASSERT_TRUE(succeeds(upctl({"import", file})));
    const Finished again = upctl({"export", "--json"});
    ASSERT_TRUE(succeeds(again));
    // The two exports are compared as text and not as parsed JSON, so the order of users, keys and
    // values and the layout must agree too.
    EXPECT_EQ(again.out, exported.out);
    // If both exports left out the key without values, they would still be equal; this line rules
    // that out.
    EXPECT_EQ(json::parse(again.out)["users"]["alice"]["empty"], json::array());
}

// A file is read up to the limit (1 GiB, or --max-size) and refused once it goes past it, from
// a file or standard input alike, so that an endless input neither fills memory nor is waited
// for; /dev/zero is refused at its first byte.
TEST_F(ImportTest, AFileLongerThanTheLimitIsRefused)
{
    const std::string document = R"({"users": {"bob": {"size": ["M"]}}})";
    const std::string padded = document + std::string((1 << 20) - document.size() + 1, ' ');  // 1 MiB + 1
    struct Case {
        std::string name;
        std::string text;  // written to `file`, or given on standard input
        Args args;         // FILE: the file's path
        std::string line;  // empty: the import succeeds
    };
    std::vector<Case> cases = {
        {"exactly the limit", document, {"import", "--max-size", std::to_string(document.size()), "FILE"}, ""},
        {"one byte past the limit", document, {"import", "--max-size", std::to_string(document.size() - 1), "FILE"},
         "invalid argument (0x80000004): FILE is larger than 34 bytes, the most that import reads (--max-size)"},
        {"standard input past the limit", padded, {"import", "--max-size", "1048576", "-"},
         "invalid argument (0x80000004): standard input is larger than 1 MiB, the most that import reads (--max-size)"},
        {"white space within the default limit", padded, {"import", "FILE"}, ""},
    };
#ifndef _WIN32
    cases.push_back({"an endless stream of zero bytes", "", {"import", "/dev/zero"},
                     "invalid argument (0x80000004): /dev/zero: not JSON; import reads the JSON form that export "
                     "--json writes ("});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)upctl({"remove-user", "bob"});  // from the case before, if any
        const json before = exported_users(db);
        Args args = c.args;
        const bool from_file = args.back() == "FILE";
        if (from_file) {
            write_file(file, c.text);
            args.back() = file;
        }
        const Finished run = upctl(args, from_file ? std::string() : c.text);
        if (c.line.empty()) {
            EXPECT_TRUE(succeeds(run));
            EXPECT_EQ(exported_users(db)["bob"], json::parse(R"({"size": ["M"]})"));
            continue;
        }
        std::string line = c.line;
        if (const std::size_t at = line.find("FILE"); at != std::string::npos) line.replace(at, 4, file);
        EXPECT_TRUE(fails_starting_with(run, 2, line));
        EXPECT_EQ(exported_users(db), before) << "a refused file changes nothing";
    }
}

// What a message quotes of the file is its first 40 bytes, whole characters, and its length: a
// huge number, name or string does not fill the line.
TEST_F(ImportTest, MessagesQuoteTheStartOfLongInput)
{
    const std::string digits(10'000'000, '9');
    const std::string name(100'000, 'n');
    std::string accented;
    for (int i = 0; i < 30; ++i) accented += "é";  // 60 bytes: a cut at 40 falls between two
    struct Case {
        std::string text;
        std::string line;  // after "invalid argument (0x80000004): FILE: "
    };
    const Case cases[] = {
        {R"({"users": {"bob": {"size": [)" + digits + "]}}}",
         "[json.exception.out_of_range.406] number overflow parsing '" + std::string(40, '9') +
             "... (10000000 bytes)'"},
        {R"({"users": {")" + name + R"(": {"size": [1]}}})",
         R"(key "size" of user ")" + std::string(40, 'n') + R"("... (100000 bytes) holds a value that is not a string)"},
        {R"({"users": {"bob": {")" + accented + R"(": 1}}})",
         R"(key ")" + accented.substr(0, 40) + R"("... (60 bytes) of user "bob" is not an array of values)"},
        {R"({"users": {"bob": {"size": [")" + name,
         "[json.exception.parse_error.101] parse error at line 1, column 100030: syntax error while parsing value - "
         "invalid string: missing closing quote; last read: '\"" + std::string(39, 'n') + "... (100001 bytes)'"},
        {R"({"users": {"bob": {"size": ["M"]}, "bob": {"size": ["M"]}}})", R"(user "bob" appears twice)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write_file(file, c.text);
        EXPECT_TRUE(fails_with(upctl({"import", file}), 2, "invalid argument (0x80000004): " + file + ": " + c.line));
    }
}

}  // namespace
}  // namespace upctl_test
