// export and import: a whole context through the data source, as for backups and for moving
// profiles from one site to another.
#include "tools/upctl/tests/upctl_process.h"

namespace upctl_test {
namespace {

using nlohmann::json;

// Moves profiles between two database files that stand for two sites, with a JSON file as the
// carrier. A test fills `source` or `target` through upctl(), exports or imports, and compares
// what exported_users reads from a store with the expected JSON. Between them the tests pin down
// that a plain import merges key by key, that keys without values survive, and that a failing
// import leaves the store unchanged.
class ExchangeTest : public ::testing::Test {
protected:
    // The database is an argument here because one test works on both stores. The option goes in
    // front of the command, and since `args` is a copy the caller's list stays as it was.
    static Finished upctl(const std::string& db, Args args)
    {
        args.insert(args.begin(), {"--db", db});
        return run_upctl(args);
    }

    // The folder has to be declared before the paths: members are initialised in the order of
    // declaration, and the paths are made from it.
    TempFolder folder;
    std::string source = folder.file("site1.db");
    std::string target = folder.file("site2.db");
    std::string file = folder.file("backup.json");
};

TEST_F(ExchangeTest, ExportImportExportGivesTheSameUsers)
{
    // The values include separators, quotes, SQL text, characters outside ASCII and an empty
    // string, each of which has to survive both the JSON file and the second store.
    const std::vector<Args> changes = {
        {"add", "alice", "color", "Blue", "Red"},
        {"add", "alice", "size", "L"},
        {"add", "bob", "shortcuts", "Ctrl+S; save", "Ctrl+Q \"quit\"", "'); DROP TABLE users; --"},
        {"add", "Zoë", "greeting", "Grüße 日本 😀", ""},
    };
    for (const Args& change : changes) ASSERT_TRUE(succeeds(upctl(source, change)));

    const Finished exported = upctl(source, {"export", "--json"});
    ASSERT_TRUE(succeeds(exported));
    write_file(file, exported.out);
    // The file names Default: another context takes --into.
    ASSERT_TRUE(succeeds(upctl(target, {"--context", "Plant2", "import", file, "--into"})));

    const json users = exported_users(source);
    // The count makes sure that the comparison with the target is not one of two empty results.
    EXPECT_EQ(users.size(), 3u) << users.dump();
    EXPECT_EQ(users["alice"], json({{"color", {"Blue", "Red"}}, {"size", {"L"}}}));
    EXPECT_EQ(exported_users(target, "Plant2"), users);
    EXPECT_EQ(exported_users(target), json::object()) << "import went to the context named by --context";
}

TEST_F(ExchangeTest, ExportTextListsEveryUser)
{
    // Bob is stored first, yet alice is printed first: the export is sorted by user and by value.
    ASSERT_TRUE(succeeds(upctl(source, {"add", "bob", "size", "M"})));
    ASSERT_TRUE(succeeds(upctl(source, {"add", "alice", "color", "Red", "Blue"})));
    EXPECT_TRUE(prints_lines(upctl(source, {"export"}), {"alice", "  color", "    Blue", "    Red", "bob", "  size", "    M"}));
    EXPECT_TRUE(prints_lines(upctl(source, {"--context", "never-stored", "export"}), {}));
}

TEST_F(ExchangeTest, ImportReplacesTheKeysItNamesAndKeepsTheRest)
{
    // Alice's color is in the file and size is not. So Green must give way to Blue and Red,
    // without being merged with them, while S stays.
    ASSERT_TRUE(succeeds(upctl(target, {"add", "alice", "color", "Green"})));
    ASSERT_TRUE(succeeds(upctl(target, {"add", "alice", "size", "S"})));
    write_file(file, R"({"context": "Default", "users": {
        "alice": {"color": ["Blue", "Red"]},
        "bob": {"size": ["M"]}}})");
    ASSERT_TRUE(succeeds(upctl(target, {"import", file})));
    EXPECT_EQ(exported_users(target),
              json({{"alice", {{"color", {"Blue", "Red"}}, {"size", {"S"}}}}, {"bob", {{"size", {"M"}}}}}));
}

// A user cannot exist without keys, but a key without values can, and export writes it.
TEST_F(ExchangeTest, UsersWithoutKeysAreSkippedAndKeysWithoutValuesRestored)
{
    // Of dave's two keys, size exists with two values that the import must clear, and color does
    // not exist and must be created empty.
    ASSERT_TRUE(succeeds(upctl(target, {"add", "dave", "size", "S", "M"})));
    write_file(file, R"({"users": {"carol": {}, "dave": {"color": [], "size": []}}})");
    const Finished run = upctl(target, {"import", file});
    // Skipping a user is no failure: the status stays 0 although a message is written to the error
    // output.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(message_lines(run.err), (std::vector<std::string>{"skipped user \"carol\": it has no keys"}));
    EXPECT_EQ(exported_users(target), json({{"dave", {{"color", json::array()}, {"size", json::array()}}}}));
}

TEST_F(ExchangeTest, AFailedImportCommitsNothing)
{
    ASSERT_TRUE(succeeds(upctl(target, {"add", "alice", "color", "Green"})));
    // The interface refuses the empty user name only after the first key went in.
    write_file(file, R"({"users": {"alice": {"color": ["Blue"]}, "": {"size": ["M"]}}})");
    EXPECT_TRUE(fails_with(upctl(target, {"import", file}), 2,
                           "invalid argument (0x80000004): import of key \"size\" of user \"\""));
    // Alice still has Green, so the Blue that had already been set was not committed: an import
    // takes effect as a whole or not at all.
    EXPECT_EQ(exported_users(target), json({{"alice", {{"color", {"Green"}}}}}));
}

}  // namespace
}  // namespace upctl_test
