// The case tables both data-source plug-ins must pass, run against the store each plug-in's
// fixture looks into: several hosts on one store, and profiles committed by one host coming back
// exactly to the next, every text and every shape.
#include "plugins/common/tests/source_test.h"

#include <cstdlib>
#include <optional>

namespace source_test {
namespace {

using support::Str;

// Every act but open maps to one component call in run(). An open step creates a Host, so the step
// loop handles it, as that loop owns the map of hosts.
enum class Act { open, add, update, remove_value, remove_key, remove_user, commit };

// One step of a case. The three texts default to null and a step fills only what its act uses: a
// commit leaves them all null, remove_user sets only the user, remove_key sets user and key. The
// tables point them at string literals, so copying a step copies pointers that stay valid.
struct Step {
    char host;  // 'S' seeds, 'A' and 'B' are the two hosts under test
    Act act;
    const char16_t* user = nullptr;
    const char16_t* key = nullptr;
    const char16_t* value = nullptr;
};

// Carries out one step and hands back the component's own result. It asserts nothing itself, so a
// failure is reported by the caller, inside the traces that name the case and the step.
CFRESULT run(const Host& host, const char16_t* context, const Step& step)
{
    switch (step.act) {
    case Act::open: return RESULT_FAIL;  // handled by the caller
    case Act::add: return add(host, context, step.user, step.key, step.value);
    case Act::update: return update(host, context, step.user, step.key, step.value);
    case Act::remove_value: return remove_value(host, context, step.user, step.key, step.value);
    case Act::remove_key: return host->RemoveKey(Str(context), Str(step.user), Str(step.key));
    case Act::remove_user: return host->RemoveUser(Str(context), Str(step.user));
    case Act::commit: return host->Commit(Str(context));
    }
    // Reached only by a value outside the enumerators. Without a default label the compiler can
    // still warn when a new act has no case.
    return RESULT_FAIL;
}

// alice/color = blue, committed by the seeding host.
std::vector<Step> seeded(std::vector<Step> then, std::vector<const char16_t*> colors = {u"blue"})
{
    // The seeding host opens, adds and commits before the first step of `then`. With the default
    // single color that makes three steps, so the first step of `then` is traced as step 3; with
    // blue and red it is step 4.
    std::vector<Step> steps{{'S', Act::open}};
    for (const char16_t* color : colors) steps.push_back({'S', Act::add, u"alice", u"color", color});
    steps.push_back({'S', Act::commit});
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// Every unit from 1 to 0xFFFF once and one more: 64 Ki units, each surrogate alone included.
std::u16string every_unit()
{
    std::u16string text;
    // The counter is wider than char16_t on purpose: a 16-bit counter would wrap from 0xFFFF to 0
    // and the loop would not end.
    for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) text.push_back(static_cast<char16_t>(unit));
    // The loop gives 65535 units; this one brings the length to 65536, just past what a 16-bit
    // length can count.
    text.push_back(u'!');
    return text;
}

}  // namespace

// Plays the table twice, first against the plug-in itself and then behind the whole-tree source. A
// case passes when two views agree with the expected users: the store as the fixture reads it, and
// a fresh host that loads the context.
void SourceTest::check_hosts_keep_each_others_changes()
{
    // Two rules, by what the host did. Values added or removed one by one merge with other
    // hosts' changes. A key or user that the host removed as a whole (RemoveKey, RemoveUser;
    // Update is RemoveKey then Add) is written whole: the last committer's content wins.
    // A source reached only through whole trees cannot tell the two apart: it merges everything
    // value by value, which `tree_expected` states where it differs.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // An empty map is a real expectation: the context is stored and holds no user.
        Users expected;
        // Left as nullopt where both ways of reaching the source must end alike; `expected` then
        // serves both passes.
        std::optional<Users> tree_expected;
    };
    // Example of the two rules, from "a removed user goes with the key another host added
    // meanwhile": alice/color = blue is seeded, A and B open, B commits size = 10, then A removes
    // alice and commits. With change sets the whole user goes and nothing is left. With whole
    // trees A's commit shows only that color = blue is gone, since A never loaded size, and so
    // size = 10 stays.
    const Case cases[] = {
        {"different users",
         {{'A', Act::open}, {'B', Act::open}, {'A', Act::add, u"alice", u"color", u"blue"},
          {'B', Act::add, u"bob", u"size", u"10"}, {'A', Act::commit}, {'B', Act::commit}},
         {{u"alice", {{u"color", {u"blue"}}}}, {u"bob", {{u"size", {u"10"}}}}}, std::nullopt},
        {"different keys of one user",
         seeded({{'A', Act::open}, {'B', Act::open}, {'A', Act::add, u"alice", u"size", u"10"},
                 {'B', Act::add, u"alice", u"shape", u"round"}, {'B', Act::commit}, {'A', Act::commit}}),
         {{u"alice", {{u"color", {u"blue"}}, {u"size", {u"10"}}, {u"shape", {u"round"}}}}}, std::nullopt},
        {"different values of one key",
         {{'A', Act::open}, {'B', Act::open}, {'A', Act::add, u"alice", u"colors", u"red"},
          {'B', Act::add, u"alice", u"colors", u"green"}, {'A', Act::commit}, {'B', Act::commit}},
         {{u"alice", {{u"colors", {u"green", u"red"}}}}}, std::nullopt},
        {"a value removed one by one keeps the value another host added to the key",
         seeded({{'A', Act::open}, {'B', Act::open}, {'B', Act::add, u"alice", u"color", u"red"}, {'B', Act::commit},
                 {'A', Act::remove_value, u"alice", u"color", u"blue"}, {'A', Act::commit}}),
         {{u"alice", {{u"color", {u"red"}}}}}, std::nullopt},
        {"a removed user goes with the key another host added meanwhile",
         seeded({{'A', Act::open}, {'B', Act::open}, {'B', Act::add, u"alice", u"size", u"10"}, {'B', Act::commit},
                 {'A', Act::remove_user, u"alice"}, {'A', Act::commit}}),
         {},
         Users{{u"alice", {{u"size", {u"10"}}}}}},
        {"a removed key goes with the value another host added meanwhile",
         seeded({{'A', Act::open}, {'B', Act::open}, {'B', Act::add, u"alice", u"color", u"red"}, {'B', Act::commit},
                 {'A', Act::remove_key, u"alice", u"color"}, {'A', Act::commit}}),
         {},
         Users{{u"alice", {{u"color", {u"red"}}}}}},
        {"a removed key leaves the user's other keys, also those added meanwhile",
         seeded({{'A', Act::open}, {'B', Act::open}, {'B', Act::add, u"alice", u"size", u"10"}, {'B', Act::commit},
                 {'A', Act::remove_key, u"alice", u"color"}, {'A', Act::commit}}),
         {{u"alice", {{u"size", {u"10"}}}}}, std::nullopt},
        // A user exists only while it holds a key: A still holds alice's color, which B removed.
        {"a removed key takes a user left without keys, whatever else the host still holds",
         seeded({{'B', Act::open}, {'B', Act::add, u"alice", u"size", u"10"}, {'B', Act::commit}, {'A', Act::open},
                 {'B', Act::remove_key, u"alice", u"color"}, {'B', Act::commit},
                 {'A', Act::remove_key, u"alice", u"size"}, {'A', Act::commit}}),
         {}, std::nullopt},
        {"each host's removed value goes, the key stays",
         seeded({{'A', Act::open}, {'B', Act::open}, {'A', Act::remove_value, u"alice", u"color", u"blue"},
                 {'B', Act::remove_value, u"alice", u"color", u"red"}, {'A', Act::commit}, {'B', Act::commit}},
                {u"blue", u"red"}),
         {{u"alice", {{u"color", {}}}}}, std::nullopt},
        {"a host that did not touch a user does not bring it back",
         seeded({{'A', Act::open}, {'B', Act::open}, {'A', Act::remove_user, u"alice"}, {'A', Act::commit},
                 {'B', Act::add, u"bob", u"x", u"1"}, {'B', Act::commit}}),
         {{u"bob", {{u"x", {u"1"}}}}}, std::nullopt},
        {"a value added under a user removed meanwhile brings the user back with that value only",
         seeded({{'A', Act::open}, {'B', Act::open}, {'A', Act::remove_user, u"alice"}, {'A', Act::commit},
                 {'B', Act::add, u"alice", u"size", u"10"}, {'B', Act::commit}}),
         {{u"alice", {{u"size", {u"10"}}}}}, std::nullopt},
        // B opened before blue existed, A after: A's removal and B's addition of the same value.
        {"a tie on one value: the later commit adds it",
         {{'B', Act::open}, {'S', Act::open}, {'S', Act::add, u"alice", u"color", u"blue"}, {'S', Act::commit},
          {'A', Act::open}, {'A', Act::remove_key, u"alice", u"color"}, {'B', Act::add, u"alice", u"color", u"blue"},
          {'A', Act::commit}, {'B', Act::commit}},
         {{u"alice", {{u"color", {u"blue"}}}}}, std::nullopt},
        {"a tie on one value: the later commit removes it",
         {{'B', Act::open}, {'S', Act::open}, {'S', Act::add, u"alice", u"color", u"blue"}, {'S', Act::commit},
          {'A', Act::open}, {'A', Act::remove_key, u"alice", u"color"}, {'B', Act::add, u"alice", u"color", u"blue"},
          {'B', Act::commit}, {'A', Act::commit}},
         {}, std::nullopt},
        {"concurrent updates of one key: the later commit's values win",
         seeded({{'A', Act::open}, {'B', Act::open}, {'A', Act::update, u"alice", u"color", u"red"},
                 {'B', Act::update, u"alice", u"color", u"green"}, {'A', Act::commit}, {'B', Act::commit}}),
         {{u"alice", {{u"color", {u"green"}}}}},
         Users{{u"alice", {{u"color", {u"green", u"red"}}}}}},
        {"an update replaces values another host added since this one loaded",
         seeded({{'A', Act::open}, {'B', Act::open}, {'B', Act::add, u"alice", u"color", u"red"}, {'B', Act::commit},
                 {'A', Act::update, u"alice", u"color", u"green"}, {'A', Act::commit}}),
         {{u"alice", {{u"color", {u"green"}}}}},
         Users{{u"alice", {{u"color", {u"green", u"red"}}}}}},
        {"a key removed and added again is replaced",
         seeded({{'A', Act::open}, {'B', Act::open}, {'B', Act::add, u"alice", u"color", u"red"}, {'B', Act::commit},
                 {'A', Act::remove_key, u"alice", u"color"}, {'A', Act::add, u"alice", u"color", u"green"},
                 {'A', Act::commit}}),
         {{u"alice", {{u"color", {u"green"}}}}},
         Users{{u"alice", {{u"color", {u"green", u"red"}}}}}},
        {"a user removed and added again holds only this host's keys",
         seeded({{'A', Act::open}, {'B', Act::open}, {'B', Act::add, u"alice", u"size", u"10"}, {'B', Act::commit},
                 {'A', Act::remove_user, u"alice"}, {'A', Act::add, u"alice", u"shape", u"round"}, {'A', Act::commit}}),
         {{u"alice", {{u"shape", {u"round"}}}}},
         Users{{u"alice", {{u"shape", {u"round"}}, {u"size", {u"10"}}}}}},
        {"a second commit applies only what changed since the first",
         {{'A', Act::open}, {'A', Act::add, u"alice", u"color", u"blue"}, {'A', Act::commit}, {'B', Act::open},
          {'B', Act::add, u"alice", u"color", u"red"}, {'B', Act::commit}, {'A', Act::remove_value, u"alice", u"color", u"blue"},
          {'A', Act::commit}},
         {{u"alice", {{u"color", {u"red"}}}}}, std::nullopt},
    };

    // The same plug-in behind a source that answers only the whole-tree interface.
    const char* direct = std::getenv("CF_PLUGIN_USERPROFILESOURCE");
    // Must come before the copy below, because building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(direct, nullptr) << "the fixture names the plug-in under test";
    // A copy, not the pointer: the loop changes this same variable, after which the text returned
    // by getenv may no longer be valid. The copy is also what restores the variable at the end.
    const std::string plugin = direct;
    // Three parts joined by '|': the module file, an identifier in braces and a name. That name in
    // capitals also ends the variable which the loop sets to the plug-in under test, so the two
    // must be changed together.
    const std::string tree_only = support::module_file("userprofile_tree_only") +
                                  "|{3E81C0A5-92D4-4F6B-B7A3-1C5E8D0F2A69}|UserProfileSourceBehindTrees";

    // Counts on across both passes, so the second pass does not meet contexts the first one
    // filled. The 18 cases use 0 to 17 directly and 18 to 35 behind trees.
    int serial = 0;
    // The direct pass comes first because the environment already names the plug-in then. Once
    // switched, the variable keeps naming the tree-only source until the end of the function.
    for (const bool trees : {false, true}) {
        SCOPED_TRACE(trees ? "whole trees" : "change sets");
        if (trees) {
            // The plug-in under test moves to the second variable and the tree-only source takes
            // its place in the first, so the hosts opened from here on reach the same plug-in
            // through whole trees.
            set_variable("CF_PLUGIN_USERPROFILESOURCEBEHINDTREES", plugin);
            set_variable("CF_PLUGIN_USERPROFILESOURCE", tree_only);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Two letters written in base 26: serial 0 gives plantaa, 25 gives plantaz, 26 gives
            // plantba and the last one, 35, gives plantbj. The names differ in more than letter
            // case, which matters because contexts match in any letter case.
            const std::u16string context = u"plant" + std::u16string(1, static_cast<char16_t>(u'a' + serial / 26)) +
                                           std::u16string(1, static_cast<char16_t>(u'a' + serial % 26));
            ++serial;
            // Both branches are lvalues of the same const type, so this binds to the table's own
            // entry and copies nothing.
            const Users& expected = trees && c.tree_expected ? *c.tree_expected : c.expected;
            // One host for each letter. The subscript below would create an empty Host for a
            // letter that was not opened, so a case has to open a letter before its first other
            // step.
            std::map<char, Host> hosts;
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                SCOPED_TRACE("step " + std::to_string(i));
                const Step& step = c.steps[i];
                // The place of an open step within a case matters: it decides which commits of
                // other hosts this host has loaded and which happen behind its back.
                if (step.act == Act::open)
                    hosts[step.host] = host_with(context.c_str());
                else
                    ASSERT_EQ(run(hosts[step.host], context.c_str(), step), RESULT_OK);
            }
            // The hosts go before the store is read, so the result rests on their commits and not
            // on anything a host still holds.
            hosts.clear();

            const auto stored = stored_context(context);
            // Demanded also of the cases that expect no users: a context whose last user was
            // removed must still exist.
            ASSERT_TRUE(stored.has_value());
            EXPECT_TRUE(same_users(expected, *stored));
            // And a host that loads the context now sees exactly that.
            Host reader = host_with(context.c_str());
            Users loaded;
            // Asks only for the expected users. A surplus user is caught by the comparison with
            // the store above, which covers the whole context.
            for (const auto& [user, keys] : expected) loaded[user] = profile_of(reader, context.c_str(), user.c_str());
            EXPECT_TRUE(same_users(expected, loaded));
        }
    }
    // The environment belongs to the process and outlives this function, so the variable goes back
    // to the plug-in itself.
    set_variable("CF_PLUGIN_USERPROFILESOURCE", plugin);
}

// Follows each text through three places: what the writing host holds, what the store holds after
// the commit, and what a second host loads. `own` adds the cases of one plug-in to the shared
// ones.
void SourceTest::check_every_text_round_trips(const std::vector<TextCase>& own)
{
    // A case needs a context of its own, also among those passed in `own`, because the store is
    // expected to hold exactly one user there. In the byteorder case 0x0100 is stored as bytes 00
    // 01 and 0x00FF as FF 00: by bytes 0x0100 comes first, by units it comes second.
    std::vector<TextCase> cases = {
        {"plain", u"plain", u"alice", u"color", {u"Blue"}},
        {"several values, letter case kept", u"several", u"alice", u"colors", {u"Red", u"red", u"RED", u"green"}},
        {"empty value", u"empty", u"alice", u"note", {u""}},
        {"non-ASCII", u"unicode", u"jürgen", u"straße", {u"grün", u"中文テキスト", u"😀 emoji", u"\u00A0nbsp"}},
        {"lone surrogates", u"surrogates", units({u'u', 0xD800}), units({0xDC00, u'k'}),
         {units({0xD800}), units({0xDFFF}), units({0xDC00, 0xD800}), units({u'a', 0xDBFF})}},
        {"64 KiB value", u"large", u"alice", u"blob", {every_unit()}},
        // Stored texts are compared as bytes, low byte first: a store read in its own order hands
        // these over in another order than the units'.
        {"values beyond Latin-1 in many orders", u"byteorder", u"\x0100\x00FF", u"\x00FF\x0100",
         {u"\x0100", u"\x00FF", u"\x01FF", u"\xFF00", u"\x0201", u"\x0102", u"\x00FE\x0100", u"\x0101",
          u"\xFFFF", u"\x0001\x0100", u"A\x0100", u"A\x00FF"}},
    };
    cases.insert(cases.end(), own.begin(), own.end());
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the block because it must outlive the writer: the store and the reader
        // are both compared with it.
        Keys written;
        {
            // The writer lives only in this block, so the reader further down cannot be served by
            // the same host.
            Host writer = host_with(c.context);
            for (const auto& value : c.values)
                ASSERT_EQ(add(writer, c.context, c.user.c_str(), c.key.c_str(), value), RESULT_OK);
            // The profile is read back from the component and not built from the case, so later
            // comparisons use the key as the component spells it. Only the number of keys and the
            // values are checked against the case here.
            written = profile_of(writer, c.context, c.user.c_str());
            ASSERT_EQ(written.size(), 1u);
            ASSERT_EQ(written.begin()->second, c.values);
            ASSERT_EQ(writer->Commit(Str(c.context)), RESULT_OK);
        }

        // The store holds exactly what the component held: one user with that key and its values.
        const auto stored = stored_context(c.context);
        ASSERT_TRUE(stored.has_value());
        // Guards the begin() in the next statement, which must not be dereferenced on an empty
        // map.
        ASSERT_EQ(stored->size(), 1u);
        // The stored user name stands on both sides, so its spelling is not judged here; the key
        // and its values are.
        EXPECT_TRUE(same_users({{stored->begin()->first, written}}, *stored));

        Host reader = host_with(c.context);
        // Starts as a failure so that RESULT_OK below can only come from the call.
        CFRESULT result = RESULT_FAIL;
        EXPECT_EQ(read(reader, c.context, c.user.c_str(), c.key.c_str(), &result), c.values);
        EXPECT_EQ(result, RESULT_OK);
        // same_users compares whole contexts, so both profiles are wrapped under one made-up user
        // name.
        EXPECT_TRUE(same_users({{u"user", written}}, {{u"user", profile_of(reader, c.context, c.user.c_str())}}));
    }
}

// Two shapes that are easily lost, a key without values and a user without keys, must survive a
// load and a later commit by another host. The first host makes the empty key, the fixture puts
// the user without keys straight into the store, and the second host loads both and commits
// something unrelated.
void SourceTest::check_keys_without_values_and_users_without_keys_persist()
{
    {
        Host writer = host_with(u"plant1");
        ASSERT_EQ(add(writer, u"plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(add(writer, u"plant1", u"alice", u"size", u"10"), RESULT_OK);
        // A one-string Remove of a key's last value leaves the key, holding none.
        ASSERT_EQ(remove_value(writer, u"plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(writer->Commit(Str(u"plant1")), RESULT_OK);
    }
    // A user without keys: the component never makes one, but a store may hold one.
    ASSERT_TRUE(add_stored_user(u"plant1", u"bob"));
    {
        Host reader = host_with(u"plant1");
        // The extra parentheses are needed: commas inside braces would otherwise split the macro's
        // arguments.
        EXPECT_EQ(profile_of(reader, u"plant1", u"alice"), (Keys{{u"color", {}}, {u"size", {u"10"}}}));
        CFRESULT result = RESULT_FAIL;
        EXPECT_TRUE(profile_of(reader, u"plant1", u"bob", &result).empty());
        // A user without keys is found, with an empty profile. For a context that was never stored
        // the same question gives RESULT_NOT_FOUND.
        EXPECT_EQ(result, RESULT_OK);
        // carol gives the commit something to write. The check at the end then shows that writing
        // her leaves alice's empty key and bob as they were.
        ASSERT_EQ(add(reader, u"plant1", u"carol", u"x", u"1"), RESULT_OK);
        ASSERT_EQ(reader->Commit(Str(u"plant1")), RESULT_OK);
    }
    const auto stored = stored_context(u"plant1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(same_users({{u"alice", {{u"color", {}}, {u"size", {u"10"}}}}, {u"bob", {}}, {u"carol", {{u"x", {u"1"}}}}},
                           *stored));
}

// One commit whose records change the same users and keys back and forth: removals after
// additions and additions after removals, of values, keys and whole users. A store that writes
// records out of their order, or one kind before another, keeps what was taken back.
void SourceTest::check_one_commit_of_interleaved_changes_is_stored_in_order()
{
    {
        // The state the second host starts from: alice with color = blue, red and size = M, bob
        // with a = 1, carol with x = 1.
        Host writer = host_with(u"plant1");
        ASSERT_EQ(add(writer, u"plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(add(writer, u"plant1", u"alice", u"color", u"red"), RESULT_OK);
        ASSERT_EQ(add(writer, u"plant1", u"alice", u"size", u"M"), RESULT_OK);
        ASSERT_EQ(add(writer, u"plant1", u"bob", u"a", u"1"), RESULT_OK);
        ASSERT_EQ(add(writer, u"plant1", u"carol", u"x", u"1"), RESULT_OK);
        ASSERT_EQ(writer->Commit(Str(u"plant1")), RESULT_OK);
    }
    // Traced through the steps below: color is updated to green alone; size loses M, gains and
    // loses L, and stays as an empty key. bob is removed with his key a and comes back with k
    // only. carol loses her one key and so disappears. dave's d gets 1, is removed and gets 2,
    // leaving 2. erin's e keeps no value.
    const Users expected{{u"alice", {{u"color", {u"green"}}, {u"size", {}}, {u"note", {u"n1", u"n2"}}}},
                         {u"bob", {{u"k", {u"v"}}}},
                         {u"dave", {{u"d", {u"2"}}}},
                         {u"erin", {{u"e", {}}}}};
    {
        // A new host, so the changes below are made to loaded content and not to its own earlier
        // additions.
        Host host = host_with(u"plant1");
        ASSERT_EQ(update(host, u"plant1", u"alice", u"color", u"green"), RESULT_OK);
        ASSERT_EQ(remove_value(host, u"plant1", u"alice", u"size", u"M"), RESULT_OK);
        ASSERT_EQ(add(host, u"plant1", u"alice", u"size", u"L"), RESULT_OK);
        ASSERT_EQ(remove_value(host, u"plant1", u"alice", u"size", u"L"), RESULT_OK);
        ASSERT_EQ(add(host, u"plant1", u"alice", u"note", u"n1"), RESULT_OK);
        ASSERT_EQ(host->RemoveUser(Str(u"plant1"), Str(u"bob")), RESULT_OK);
        ASSERT_EQ(add(host, u"plant1", u"bob", u"k", u"v"), RESULT_OK);
        ASSERT_EQ(host->RemoveKey(Str(u"plant1"), Str(u"carol"), Str(u"x")), RESULT_OK);
        ASSERT_EQ(add(host, u"plant1", u"dave", u"d", u"1"), RESULT_OK);
        ASSERT_EQ(host->RemoveKey(Str(u"plant1"), Str(u"dave"), Str(u"d")), RESULT_OK);
        ASSERT_EQ(add(host, u"plant1", u"dave", u"d", u"2"), RESULT_OK);
        ASSERT_EQ(add(host, u"plant1", u"erin", u"e", u"1"), RESULT_OK);
        ASSERT_EQ(remove_value(host, u"plant1", u"erin", u"e", u"1"), RESULT_OK);
        // Returns to alice after changes to other users, so her changes do not form one unbroken
        // run.
        ASSERT_EQ(add(host, u"plant1", u"alice", u"note", u"n2"), RESULT_OK);
        // The host's own view has to be right before the commit. If this holds and the comparison
        // with the store fails, the fault lies in writing the changes. carol is absent from
        // `expected` and is covered only by the store comparison.
        for (const auto& [user, keys] : expected) EXPECT_EQ(profile_of(host, u"plant1", user.c_str()), keys);
        ASSERT_EQ(host->Commit(Str(u"plant1")), RESULT_OK);
    }
    const auto stored = stored_context(u"plant1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(same_users(expected, *stored));
}

// Fills one context from three sides, the component, a user added straight to the store and names
// with broken units, then compares the rows of the view with a fixed list.
void SourceTest::check_the_view_shows_keys_without_values_users_without_keys_and_broken_units()
{
    {
        Host writer = host_with(u"Plant1");
        ASSERT_EQ(add(writer, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(add(writer, u"Plant1", u"alice", u"size", u"10"), RESULT_OK);
        // The one-string Remove of a key's last value leaves the key, holding none.
        ASSERT_EQ(remove_value(writer, u"Plant1", u"alice", u"size", u"10"), RESULT_OK);
        ASSERT_EQ(writer->Commit(Str(u"Plant1")), RESULT_OK);
    }
    // The context is named here in other letter case than the writer used; the row expected for
    // bob still carries Plant1.
    ASSERT_TRUE(add_stored_user(u"plant1", u"bob"));
    ASSERT_TRUE(add_stored_broken_units());
    // A missing level is a null column: a key without values has a null value, a user without keys
    // has a null key as well. An empty value is different and shows as an empty text. The doubled
    // backslashes mean that the view shows the escapes as plain characters, so "k\\x79" is five
    // characters long.
    EXPECT_TRUE(same_rows(
        {
            {"Plant1", "alice", "color", "blue"},
            {"Plant1", "alice", "size", std::nullopt},
            {"Plant1", "bob", std::nullopt, std::nullopt},
            {"Plant1", "a\\u0000b", "k\\x79", ""},
        },
        view_rows()));
}

// Loading an unknown context reports it as not found and leaves the store alone; the first commit
// creates it, even with nothing changed.
void SourceTest::check_a_context_never_stored_loads_empty_and_commits_empty()
{
    Host host = host_with(u"Plant1");
    // Starts as success so that RESULT_NOT_FOUND can only come from the call.
    CFRESULT result = RESULT_OK;
    (void)profile_of(host, u"Plant1", u"alice", &result);
    EXPECT_EQ(result, RESULT_NOT_FOUND);

    // Has to be checked before the commit, which is the step that creates the context.
    EXPECT_TRUE(stored_context_names().empty()) << "loading stores nothing";
    ASSERT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    EXPECT_EQ(stored_context_names(), std::vector<std::u16string>{u"Plant1"});
    const auto stored = stored_context(u"plant1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(same_users({}, *stored));
}

// Three hosts use three spellings of one context. The second must see what the first stored, and
// the third must see what both stored.
void SourceTest::check_contexts_match_in_any_letter_case()
{
    {
        Host first = host_with(u"Plant1");
        ASSERT_EQ(add(first, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(first->Commit(Str(u"Plant1")), RESULT_OK);
    }
    {
        Host second = host_with(u"PLANT1");
        EXPECT_EQ(read(second, u"PLANT1", u"alice", u"color"), Values{u"blue"});
        ASSERT_EQ(add(second, u"PLANT1", u"bob", u"size", u"10"), RESULT_OK);
        ASSERT_EQ(second->Commit(Str(u"PLANT1")), RESULT_OK);
    }
    // One name, not two: the second commit went to the same context, which now bears the spelling
    // of the latest commit.
    EXPECT_EQ(stored_context_names(), std::vector<std::u16string>{u"PLANT1"});

    // Finding both users shows that the second commit added bob to the stored content and did not
    // replace it.
    Host third = host_with(u"plant1");
    EXPECT_EQ(read(third, u"plant1", u"alice", u"color"), Values{u"blue"});
    EXPECT_EQ(read(third, u"plant1", u"bob", u"size"), Values{u"10"});
}

}  // namespace source_test
