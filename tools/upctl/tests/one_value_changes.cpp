/*
 * Runs the same change commands against two contexts of one store, once with a process for each
 * command and once as the lines of a single shell, and compares the JSON exports of the two. A
 * shell first fills both contexts with the same users, so that a difference can only come from the
 * way the changes were made.
 */
#include "tools/upctl/tests/one_value_changes.h"

#include <vector>

namespace upctl_test {
namespace {

// Lines of a shell that runs `commands` and commits.
std::string shell_lines(const std::vector<Args>& commands)
{
    // The words are joined with blanks and not quoted, so a word in the tables below must not be
    // empty or hold a blank.
    std::string lines;
    for (const Args& command : commands) {
        for (const std::string& word : command) lines += word + " ";
        lines += "\n";
    }
    return lines + "commit\n";
}

// Gives the users of `context`, or null when the output has none. Two failed exports would both be
// null and so compare equal, which is why the caller checks the expected side for null.
nlohmann::json exported(const std::function<Args(Args)>& on_store, const std::string& context)
{
    const Finished run = run_upctl(on_store({"--context", context, "export", "--json"}));
    EXPECT_TRUE(succeeds(run));
    const nlohmann::json document = parse_exported(run.out);
    return document.is_object() && document.contains("users") ? document["users"] : nlohmann::json();
}

}  // namespace

void check_one_value_changes_store_as_a_shell_does(const std::function<Args(Args)>& on_store,
                                                    const std::string& prefix)
{
    const std::vector<Args> start = {{"add", "alice", "color", "Blue"},
                                     {"add", "alice", "size", "L", "M"},
                                     {"add", "bob", "lang", "de", "fr"},
                                     {"add", "carol", "x", "1"}};
    const struct {
        const char* name;
        std::vector<Args> commands;
    } cases[] = {
        {"set of a key", {{"set", "alice", "color", "Green"}}},
        {"set of a key with two values", {{"set", "Alice", "Size", "S", "XL"}}},
        {"add to a key", {{"add", "ALICE", "Color", "Red"}}},
        {"add of a new user", {{"add", "dave", "k", "v"}}},
        {"remove of one value", {{"remove", "alice", "size", "L"}}},
        {"remove of every value of a key", {{"remove", "bob", "lang", "de", "fr"}}},
        {"remove-key", {{"remove-key", "alice", "size"}}},
        {"remove-user", {{"remove-user", "bob"}}},
        {"one after another",
         {{"add", "alice", "color", "Red"},
          {"remove", "alice", "color", "Blue"},
          {"set", "bob", "lang", "en"},
          {"remove-user", "carol"},
          {"add", "carol", "y", "2"}}},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair of names for each case, such as "P touched 0" and "P whole 0" for prefix P,
        // keeps one case's changes out of the next.
        const std::string lazy = prefix + " touched " + std::to_string(serial);
        const std::string whole = prefix + " whole " + std::to_string(serial);
        ++serial;
        for (const std::string& context : {lazy, whole})
            ASSERT_TRUE(succeeds(run_upctl(on_store({"--context", context, "shell"}), shell_lines(start))));
        // Each process commits before the next one starts, so a later command builds on what the
        // earlier ones stored.
        for (const Args& command : c.commands) {
            Args args = {"--context", lazy};
            args.insert(args.end(), command.begin(), command.end());
            ASSERT_TRUE(succeeds(run_upctl(on_store(args))));
        }
        ASSERT_TRUE(succeeds(run_upctl(on_store({"--context", whole, "shell"}), shell_lines(c.commands))));
        const nlohmann::json expected = exported(on_store, whole);
        EXPECT_FALSE(expected.is_null());
        EXPECT_EQ(exported(on_store, lazy), expected);
    }
}

}  // namespace upctl_test
