// Changes made by one upctl process and seen by the next: every change is committed before the
// process ends, and the next one reads it back from the database file.
#include "tools/upctl/tests/upctl_process.h"
#include "tools/upctl/tests/one_value_changes.h"

#include <algorithm>

namespace upctl_test {
namespace {

using nlohmann::json;

class ChangeTest : public DatabaseTest {
protected:
    // The keys of `user` as a fresh process's `show --json` reports them.
    json shown_keys(const std::string& user) const
    {
        // A separate process does the reading, so the answer comes from the database file and not
        // from the memory of the process that made the change.
        const Finished run = upctl({"show", user, "--json"});
        EXPECT_TRUE(succeeds(run));
        const json shown = json::parse(run.out, nullptr, false);
        // `show` repeats the user name as the command line spelled it, not as it was stored, so
        // the comparison is with the argument.
        EXPECT_EQ(shown.value("user", ""), user);
        // Without a "keys" member the result is null, which equals none of the expected objects,
        // so the caller's comparison fails too.
        return shown.is_object() && shown.contains("keys") ? shown["keys"] : json();
    }
};

TEST_F(ChangeTest, AddedValuesAreReadByTheNextProcess)
{
    // Red is given twice and stored once. The second command, with other letter case in its names,
    // adds blue beside Blue, because values are compared exactly. Ordinal order then gives B
    // (0x42), R (0x52), b (0x62).
    ASSERT_TRUE(succeeds(upctl({"add", "Alice", "Color", "Red", "Blue", "Red"})));
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "COLOR", "blue"})));
    // Names in any letter case reach one user and key; values keep theirs, in ordinal order.
    EXPECT_TRUE(prints_lines(upctl({"read", "ALICE", "color"}), {"Blue", "Red", "blue"}));
    // The same user and key in another context hold their own values. The context's name is found
    // in any letter case, and the last read shows that Default did not change.
    ASSERT_TRUE(succeeds(upctl({"--context", "Plant2", "add", "alice", "color", "Green"})));
    EXPECT_TRUE(prints_lines(upctl({"--context", "PLANT2", "read", "alice", "color"}), {"Green"}));
    EXPECT_TRUE(prints_lines(upctl({"read", "alice", "color"}), {"Blue", "Red", "blue"}));
}

struct ChangeCase {
    const char* name;
    std::vector<Args> before;  // each its own process
    Args change;
    json keys_after;  // of alice; null: alice is gone
};

TEST_F(ChangeTest, EachChangeIsCommitted)
{
    // The two forms of `remove` differ on purpose in these rows. Given one value, it leaves the
    // key in place even when that was the last value; given several, it drops a key that it has
    // emptied, and the user with the last key. `set` lists its values out of order to show that
    // they come back sorted: Yellow, Green is read as Green, Yellow.
    const ChangeCase cases[] = {
        {"set replaces every value", {{"add", "alice", "color", "Blue", "Red"}}, {"set", "alice", "color", "Green"},
         {{"color", {"Green"}}}},
        {"set with several values", {{"add", "alice", "color", "Blue"}}, {"set", "Alice", "Color", "Yellow", "Green"},
         {{"color", {"Green", "Yellow"}}}},
        {"remove of one value keeps the others", {{"add", "alice", "color", "Blue", "Red"}},
         {"remove", "alice", "color", "Blue"}, {{"color", {"Red"}}}},
        {"remove of the last value as one value keeps the key", {{"add", "alice", "color", "Blue"}},
         {"remove", "alice", "color", "Blue"}, {{"color", json::array()}}},
        {"remove of several values takes the emptied key and user", {{"add", "alice", "color", "Blue", "Red"}},
         {"remove", "alice", "color", "Red", "Blue"}, nullptr},
        {"remove of several values skips absent ones", {{"add", "alice", "color", "Blue", "Red"}},
         {"remove", "alice", "color", "Blue", "Purple"}, {{"color", {"Red"}}}},
        {"remove-key of one of two keys", {{"add", "alice", "color", "Blue"}, {"add", "alice", "size", "L"}},
         {"remove-key", "alice", "SIZE"}, {{"color", {"Blue"}}}},
        {"remove-key of the only key takes the user", {{"add", "alice", "color", "Blue"}},
         {"remove-key", "alice", "color"}, nullptr},
        {"remove-user in another letter case", {{"add", "alice", "color", "Blue"}, {"add", "alice", "size", "L"}},
         {"remove-user", "ALICE"}, nullptr},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts in its own folder without a database, so the rows do not depend on their
        // order.
        const TempFolder own;
        db = own.file("profiles.db");
        for (const Args& step : c.before) ASSERT_TRUE(succeeds(upctl(step)));
        // bob is stored before the change under test, as a witness that it reaches no other user.
        ASSERT_TRUE(succeeds(upctl({"add", "bob", "size", "M"})));
        ASSERT_TRUE(succeeds(upctl(c.change)));
        // A null says that the user is gone, which is not the same as a key with an empty array:
        // there the user must still be shown.
        if (c.keys_after.is_null()) {
            EXPECT_TRUE(fails_with(upctl({"show", "alice"}), 1, "not found (0x8000001C): user alice"));
        } else {
            EXPECT_EQ(shown_keys("alice"), c.keys_after);
        }
        EXPECT_EQ(shown_keys("bob"), json({{"size", {"M"}}})) << "another user is left alone";
    }
}

// Each command loads only the user it names; what it stores is what a whole load stores.
TEST_F(ChangeTest, OneValueChangesStoreWhatAShellStores)
{
    // The helper builds the commands; the lambda only puts --db in front, so that they run on this
    // test's database. The option has to stand before the subcommand.
    check_one_value_changes_store_as_a_shell_does(
        [&](Args args) {
            args.insert(args.begin(), {"--db", db});
            return args;
        },
        "Plant");
}

TEST_F(ChangeTest, ShowPrintsTheProfileAsATree)
{
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "color", "Red", "Blue"})));
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "size", "L"})));
    // `add` requires a value, so a key without values is made by adding one and removing it again
    // with the form that keeps the key.
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "empty", "gone"})));
    ASSERT_TRUE(succeeds(upctl({"remove", "alice", "empty", "gone"})));
    // Keys stand at the left margin and values are indented by two spaces, so `empty` shows up as
    // a key with no line under it.
    EXPECT_TRUE(prints_lines(upctl({"show", "alice"}), {"color", "  Blue", "  Red", "empty", "size", "  L"}));
    // Alice was stored as alice: the JSON form gives the name as asked for, with keys and values
    // sorted.
    const Finished run = upctl({"show", "Alice", "--json"});
    ASSERT_TRUE(succeeds(run));
    EXPECT_EQ(json::parse(run.out),
              json({{"user", "Alice"}, {"keys", {{"color", {"Blue", "Red"}}, {"empty", json::array()}, {"size", {"L"}}}}}));
}

// Text that a database would misread if it were ever put into a statement, and text outside ASCII.
TEST_F(ChangeTest, NamesAndValuesAreStoredAsText)
{
    const std::string user = "o'brien\"; DROP TABLE users; --";
    const std::string key = "key'); delete from keys where 1=1; --";  // keys are kept lower-cased
    // Besides quotes and statements the list has pattern characters, a value whose outer spaces
    // must survive, and an empty value, which has to be stored as a value and not dropped.
    const std::vector<std::string> values = {
        "'; SELECT * FROM sqlite_master; '", "Robert'); DROP TABLE values;--", "\"quoted\" and 'single' and `back`",
        "a;b;c", "% _ \\ * ?", "Grüße, 日本語, 😀", "  leading and trailing  ", ""};
    Args add = {"add", user, key};
    add.insert(add.end(), values.begin(), values.end());
    ASSERT_TRUE(succeeds(upctl(add)));
    ASSERT_TRUE(succeeds(upctl({"add", "bob", "size", "M"})));

    const json keys = shown_keys(user);
    ASSERT_TRUE(keys.contains(key)) << keys.dump();
    // Both sides are sorted, so the check is about the content alone and does not depend on the
    // order in which values outside ASCII are listed.
    std::vector<std::string> stored = keys[key].get<std::vector<std::string>>();
    std::vector<std::string> expected = values;
    std::sort(stored.begin(), stored.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(shown_keys("bob"), json({{"size", {"M"}}})) << "the other tables are intact";
}

TEST_F(ChangeTest, BrokenUtf8ArrivesAsReplacementCharacters)
{
    // The literals are split because a hex escape takes every hex digit that follows: unsplit,
    // \xff and the b after it would be one escape. The byte FF and the cut-off sequence E2 82 each
    // become a single U+FFFD, so the two bytes of the second do not give two.
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "note", "a\xff" "b\xe2\x82" "c"})));
    EXPECT_TRUE(prints_lines(upctl({"read", "alice", "note"}), {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"}));
}

TEST_F(ChangeTest, TraceLevelChoosesTheComponentsTraceLines)
{
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "color", "Blue"})));
    // Trace lines are separated by tabs. Lines with the component's name as a field are kept, and
    // of those only the text after the last tab, so the other fields do not matter to the
    // comparison.
    const auto component_lines = [](const Finished& run) {
        std::vector<std::string> messages;
        for (const std::string& line : lines_of(run.err))
            if (line.find("\tCore/UserProfileComponent\t") != std::string::npos)
                messages.push_back(line.substr(line.rfind('\t') + 1));
        return messages;
    };
    struct Case {
        const char* level;
        std::vector<std::string> messages;
    };
    // The lists are compared whole, so a missing line and an extra one both fail. A higher level
    // adds to the lower one: 2 reports the missing user, 4 also the initialisation that came
    // before it.
    const Case cases[] = {
        {"0", {}},
        {"2", {"CUserProfile::Read, User bob not found"}},
        {"4", {"UserProfileDatasource is initialized", "CUserProfile::Read, User bob not found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const Finished run = upctl({"--trace-level", c.level, "read", "bob", "color"});
        // The level changes only the trace: the status and the failure line stay the same in every
        // row.
        EXPECT_TRUE(fails_with(run, 1, "not found (0x8000001C): user bob"));
        EXPECT_EQ(component_lines(run), c.messages);
    }
    // Without the option (or CF_TRACE_LEVEL) upctl's level is 0.
    EXPECT_EQ(component_lines(upctl({"read", "bob", "color"})), std::vector<std::string>{});
}

}  // namespace
}  // namespace upctl_test
