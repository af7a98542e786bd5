// Commit through a data source that takes change sets: what each operation hands over, what a
// failed commit keeps for the next, and what goes on while a data source writes (for change sets
// and for whole trees alike): reads, changes and other contexts' commits go on, commits of one
// context and an Initialize that replaces it wait their turn.
#include <chrono>
#include <future>
#include <thread>

#include "module/tests/operations_support.h"
#include "userprofile/change_set.h"

namespace operations {
namespace {

using scripted::Call;
using scripted::Change;
using support::Str;

// Short names for the record kinds, as the cases below pin them down. A user or key that has to be
// made gets its present record ahead of its values.
constexpr uint32_t kUser = USERPROFILE_USER_PRESENT;
// An explicit RemoveUser yields this one record; the user's keys and values are not listed beside
// it.
constexpr uint32_t kUserRemoved = USERPROFILE_USER_REMOVED;
// Follows from the loss of the last key, not from a RemoveUser: RemoveKey on bob's x gives key
// removed, then user dropped.
constexpr uint32_t kUserDropped = USERPROFILE_USER_DROPPED;
constexpr uint32_t kKey = USERPROFILE_KEY_PRESENT;
constexpr uint32_t kKeyRemoved = USERPROFILE_KEY_REMOVED;
// Stands for a key that an array Remove emptied; its values have their own removed records in
// front. RemoveKey yields the key removed record instead, without values.
constexpr uint32_t kKeyDropped = USERPROFILE_KEY_DROPPED;
constexpr uint32_t kAdded = USERPROFILE_VALUE_ADDED;
constexpr uint32_t kRemoved = USERPROFILE_VALUE_REMOVED;

// alice has two keys, so the user outlives the loss of one. bob has one key with one value, so
// taking away 1 by an array Remove empties the key and the user together.
const scripted::Users kLoaded = {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"10"}}}},
                                 {u"bob", {{u"x", {u"1"}}}}};

// One line per record for failure messages. Fields a record does not use are empty but keep their
// slash, so a removed alice reads as the kind number and alice//.
std::string describe(const std::vector<Change>& changes)
{
    std::string out;
    for (const Change& c : changes)
        out += "\n  " + std::to_string(c.kind) + " " + support::utf8(c.user) + "/" + support::utf8(c.key) + "/" +
               support::utf8(c.value);
    return out;
}

::testing::AssertionResult same_changes(const std::vector<Change>& expected, const std::vector<Change>& actual)
{
    // Vector equality, so the order of the records is part of what is tested.
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected:" << describe(expected) << "\nactual:" << describe(actual);
}

CFRESULT add(const Component& c, const char16_t* user, const char16_t* key, std::vector<std::u16string> values,
             const char16_t* context = u"Plant1")
{
    Value value(values.size() == 1 ? Form::one_string : Form::array, std::move(values));
    return c->Add(Str(context), Str(user), Str(key), value.get());
}

// The string form of Remove keeps a key that it empties, so size stays behind when its 10 is
// removed.
CFRESULT remove_one(const Component& c, const char16_t* user, const char16_t* key, const char16_t* text)
{
    Value value(Form::one_string, {text});
    return c->Remove(Str(u"Plant1"), Str(user), Str(key), value.get());
}

// The array form, even for one value: it drops a key it empties and then a user left without keys,
// which the string form above does not.
CFRESULT remove_all(const Component& c, const char16_t* user, const char16_t* key, std::vector<std::u16string> values)
{
    Value value(Form::array, std::move(values));
    return c->Remove(Str(u"Plant1"), Str(user), Str(key), value.get());
}

CFRESULT update(const Component& c, const char16_t* user, const char16_t* key, std::vector<std::u16string> values)
{
    Value value(values.size() == 1 ? Form::one_string : Form::array, std::move(values));
    return c->Update(Str(u"Plant1"), Str(user), Str(key), value.get());
}

class ChangeSetTest : public OperationTest {
protected:
    void SetUp() override
    {
        OperationTest::SetUp();
        control().script.takes_changes = true;
    }
    std::vector<Call> commits() { return control().calls_of(Call::Kind::save_changes); }
};

TEST_F(ChangeSetTest, EachOperationIsHandedOverAsItsRecords)
{
    struct Case {
        const char* name;
        std::function<void(const Component&)> act;
        std::vector<Change> expected;
    };
    // A change set is the net difference since the last commit, not a log of calls. Users, keys
    // and values come out sorted: round and flat, given in that order, arrive as flat, round. A
    // repeated or absent value in an array Remove leaves no record, so 1, 1, 2 against bob's x
    // gives one removed record for 1.
    const Case cases[] = {
        {"nothing changed", [](const Component&) {}, {}},
        {"a new value of a key", [](const Component& c) { ASSERT_EQ(add(c, u"alice", u"color", {u"Green"}), RESULT_OK); },
         {{kAdded, u"alice", u"color", u"Green"}}},
        {"a value that is there already", [](const Component& c) { ASSERT_EQ(add(c, u"alice", u"color", {u"Blue"}), RESULT_OK); },
         {}},
        {"a new key", [](const Component& c) { ASSERT_EQ(add(c, u"alice", u"shape", {u"round", u"flat"}), RESULT_OK); },
         {{kKey, u"alice", u"shape", u""}, {kAdded, u"alice", u"shape", u"flat"}, {kAdded, u"alice", u"shape", u"round"}}},
        {"a new user, names as the store keeps them",
         [](const Component& c) { ASSERT_EQ(add(c, u"CAROL", u"Note", {u"Hi"}), RESULT_OK); },
         {{kUser, u"carol", u"", u""}, {kKey, u"carol", u"note", u""}, {kAdded, u"carol", u"note", u"Hi"}}},
        {"one value removed", [](const Component& c) { ASSERT_EQ(remove_one(c, u"alice", u"color", u"Blue"), RESULT_OK); },
         {{kRemoved, u"alice", u"color", u"Blue"}}},
        {"the last value removed as one string: the key stays",
         [](const Component& c) { ASSERT_EQ(remove_one(c, u"alice", u"size", u"10"), RESULT_OK); },
         {{kRemoved, u"alice", u"size", u"10"}}},
        {"added, then removed again",
         [](const Component& c) {
             ASSERT_EQ(add(c, u"alice", u"color", {u"Green"}), RESULT_OK);
             ASSERT_EQ(remove_one(c, u"alice", u"color", u"Green"), RESULT_OK);
         },
         {}},
        {"removed, then added back",
         [](const Component& c) {
             // Blue was there at load, so putting it back cancels the removal.
             ASSERT_EQ(remove_one(c, u"alice", u"color", u"Blue"), RESULT_OK);
             ASSERT_EQ(add(c, u"alice", u"color", {u"Blue"}), RESULT_OK);
         },
         {}},
        {"an array Remove that empties a key and a user",
         [](const Component& c) { ASSERT_EQ(remove_all(c, u"bob", u"x", {u"1", u"1", u"2"}), RESULT_OK); },
         {{kRemoved, u"bob", u"x", u"1"}, {kKeyDropped, u"bob", u"x", u""}, {kUserDropped, u"bob", u"", u""}}},
        {"an array Remove that leaves values",
         [](const Component& c) { ASSERT_EQ(remove_all(c, u"alice", u"color", {u"Red"}), RESULT_OK); },
         {{kRemoved, u"alice", u"color", u"Red"}}},
        {"RemoveKey", [](const Component& c) { ASSERT_EQ(c->RemoveKey(Str(u"Plant1"), Str(u"alice"), Str(u"size")), RESULT_OK); },
         {{kKeyRemoved, u"alice", u"size", u""}}},
        {"RemoveKey of a user's last key",
         [](const Component& c) { ASSERT_EQ(c->RemoveKey(Str(u"Plant1"), Str(u"bob"), Str(u"x")), RESULT_OK); },
         {{kKeyRemoved, u"bob", u"x", u""}, {kUserDropped, u"bob", u"", u""}}},
        {"Update replaces the key",
         [](const Component& c) { ASSERT_EQ(update(c, u"alice", u"color", {u"Green"}), RESULT_OK); },
         {{kKeyRemoved, u"alice", u"color", u""}, {kKey, u"alice", u"color", u""}, {kAdded, u"alice", u"color", u"Green"}}},
        {"a value added after Update is part of the replacement",
         [](const Component& c) {
             ASSERT_EQ(update(c, u"alice", u"color", {u"Green"}), RESULT_OK);
             // Blue was already loaded, yet it needs a record: Update removed the whole key, so
             // the data source must be told each value of the replacement.
             ASSERT_EQ(add(c, u"alice", u"color", {u"Blue"}), RESULT_OK);
         },
         {{kKeyRemoved, u"alice", u"color", u""},
          {kKey, u"alice", u"color", u""},
          {kAdded, u"alice", u"color", u"Blue"},
          {kAdded, u"alice", u"color", u"Green"}}},
        {"RemoveUser", [](const Component& c) { ASSERT_EQ(c->RemoveUser(Str(u"Plant1"), Str(u"alice")), RESULT_OK); },
         {{kUserRemoved, u"alice", u"", u""}}},
        {"RemoveUser, then Add: the user is replaced",
         [](const Component& c) {
             ASSERT_EQ(c->RemoveUser(Str(u"Plant1"), Str(u"alice")), RESULT_OK);
             // color and size get no records, as the removed user covers them; the new alice is
             // then built from nothing with note.
             ASSERT_EQ(add(c, u"alice", u"note", {u"hi"}), RESULT_OK);
         },
         {{kUserRemoved, u"alice", u"", u""}, {kUser, u"alice", u"", u""}, {kKey, u"alice", u"note", u""},
          {kAdded, u"alice", u"note", u"hi"}}},
        {"changes of two users, in name order",
         [](const Component& c) {
             ASSERT_EQ(add(c, u"bob", u"x", {u"2"}), RESULT_OK);
             ASSERT_EQ(remove_one(c, u"alice", u"color", u"Red"), RESULT_OK);
         },
         {{kRemoved, u"alice", u"color", u"Red"}, {kAdded, u"bob", u"x", u"2"}}},
        {"failed operations hand over nothing",
         [](const Component& c) {
             ASSERT_EQ(remove_one(c, u"alice", u"color", u"Green"), RESULT_NOT_FOUND);
             ASSERT_EQ(c->RemoveKey(Str(u"Plant1"), Str(u"alice"), Str(u"nokey")), RESULT_NOT_FOUND);
             Value integer(Form::integer);
             // A refused Update must not have run its RemoveKey half, which would show here as a
             // key removed record.
             ASSERT_EQ(c->Update(Str(u"Plant1"), Str(u"alice"), Str(u"color"), integer.get()), RESULT_INVALID_ARG);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts its own calls, so the records of the case before have to go. The switch
        // is set again after the reset and before the component exists.
        control().reset();
        control().script.takes_changes = true;
        const Component component = plant_with(kLoaded);
        c.act(component);
        ASSERT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
        const auto calls = commits();
        // The write is made even when nothing changed, with an empty list of records.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, u"Plant1");
        EXPECT_TRUE(same_changes(c.expected, calls[0].changes));
        EXPECT_TRUE(control().calls_of(Call::Kind::save).empty()) << "no whole tree beside the change set";
    }
}

TEST_F(ChangeSetTest, ACommitHandsOverOnlyWhatChangedSinceTheLastOne)
{
    const Component component = plant_with(kLoaded);
    ASSERT_EQ(add(component, u"alice", u"color", {u"Green"}), RESULT_OK);
    ASSERT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
    ASSERT_EQ(add(component, u"bob", u"x", {u"2"}), RESULT_OK);
    ASSERT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
    // Nothing changed since the second commit, so this one hands over an empty set: neither Green
    // nor 2 is sent twice.
    ASSERT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
    const auto calls = commits();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(same_changes({{kAdded, u"alice", u"color", u"Green"}}, calls[0].changes));
    EXPECT_TRUE(same_changes({{kAdded, u"bob", u"x", u"2"}}, calls[1].changes));
    EXPECT_TRUE(same_changes({}, calls[2].changes));
    EXPECT_TRUE(traced(*trace, {}));
}

// A failed write keeps its changes: the next Commit hands them over merged with what changed
// meanwhile, and what the source then holds is what memory holds.
TEST_F(ChangeSetTest, AFailedCommitKeepsItsChangesForTheNext)
{
    // `before` runs ahead of the commit that fails, `meanwhile` between it and the one that
    // succeeds.
    struct Case {
        const char* name;
        bool throws;
        std::function<void(const Component&)> before;
        std::function<void(const Component&)> meanwhile;
    };
    // Each merge is judged by its effect and not by its records. In the second case Green never
    // reached the source and is gone again, so color must end as it was loaded. In the third the
    // source must end with Green and Pink, without the loaded Blue and Red.
    const Case cases[] = {
        {"a failure code, different keys", false,
         [](const Component& c) { ASSERT_EQ(add(c, u"alice", u"color", {u"Green"}), RESULT_OK); },
         [](const Component& c) { ASSERT_EQ(remove_one(c, u"alice", u"size", u"10"), RESULT_OK); }},
        {"an exception, one value added and removed again across the failure", true,
         [](const Component& c) { ASSERT_EQ(add(c, u"alice", u"color", {u"Green"}), RESULT_OK); },
         [](const Component& c) { ASSERT_EQ(remove_one(c, u"alice", u"color", u"Green"), RESULT_OK); }},
        {"a replaced key changed again", false,
         [](const Component& c) { ASSERT_EQ(update(c, u"alice", u"color", {u"Green"}), RESULT_OK); },
         [](const Component& c) { ASSERT_EQ(add(c, u"alice", u"color", {u"Pink"}), RESULT_OK); }},
        {"a removed user, then a key of it removed again after it came back", false,
         [](const Component& c) {
             // RemoveUser takes color and size away, and the later RemoveKey of note empties the
             // new alice as well. The merged set still has to remove the user: if it spoke of note
             // alone, the source would keep the loaded color and size.
             ASSERT_EQ(c->RemoveUser(Str(u"Plant1"), Str(u"alice")), RESULT_OK);
             ASSERT_EQ(add(c, u"alice", u"note", {u"hi"}), RESULT_OK);
         },
         [](const Component& c) { ASSERT_EQ(c->RemoveKey(Str(u"Plant1"), Str(u"alice"), Str(u"note")), RESULT_OK); }},
        {"values removed before, a key replaced meanwhile", false,
         [](const Component& c) { ASSERT_EQ(remove_all(c, u"bob", u"x", {u"1"}), RESULT_OK); },
         [](const Component& c) { ASSERT_EQ(add(c, u"bob", u"x", {u"3"}), RESULT_OK); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control().reset();
        control().script.takes_changes = true;
        // The scripted source itself is filled and the component loads from it, since the end of
        // the case compares the two.
        control().stored[u"Plant1"] = kLoaded;
        const Component component = component_with(u"Plant1");
        // Lines traced while the component was made must not count, as a throwing save is expected
        // to leave exactly one.
        trace->clear();

        c.before(component);
        control().script.save_result = RESULT_FAIL;
        control().script.save_throws = c.throws;
        EXPECT_EQ(component->Commit(Str(u"Plant1")), RESULT_FAIL);
        EXPECT_EQ(control().stored[u"Plant1"], kLoaded) << "the failed write stored nothing";
        if (c.throws) {
            const auto lines = component_lines(*trace);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].message, "CUserProfile::Commit failed, Exception:  scripted Save failure");
        }
        c.meanwhile(component);
        control().script.save_result = RESULT_OK;
        control().script.save_throws = false;
        ASSERT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);

        // What the source holds now is what memory holds, user by user.
        const scripted::Users stored = control().stored[u"Plant1"];
        // Both names are tried whether or not the user still exists, so a user missing on either
        // side is noticed.
        for (const char16_t* user : {u"alice", u"bob"}) {
            SCOPED_TRACE(support::utf8(user));
            CfVariant profile{};
            const CFRESULT found = component->ReadAll(Str(u"Plant1"), Str(user), &profile);
            const auto in_store = stored.find(user);
            if (found == RESULT_NOT_FOUND) {
                EXPECT_EQ(in_store, stored.end()) << "stored but not in memory";
            } else {
                ASSERT_EQ(found, RESULT_OK);
                // Must stop here if the user is absent, because in_store is dereferenced next.
                ASSERT_NE(in_store, stored.end()) << "in memory but not stored";
                EXPECT_TRUE(profile_is(profile, in_store->second));
            }
            (void)CfVariantClear(&profile);
        }
        // Each missing user takes one from two, so the size matches only if no third user was
        // stored. With alice gone and bob there: 2 - 1 - 0 = 1.
        EXPECT_EQ(stored.size(), 2u - (stored.count(u"alice") == 0) - (stored.count(u"bob") == 0));
    }
}

TEST_F(ChangeSetTest, ADataSourceThatCallsBackFromItsWriteIsServed)
{
    const Component component = plant_with(kLoaded);
    CFRESULT read = RESULT_FAIL;
    CFRESULT added = RESULT_FAIL;
    // This runs inside the data source's write, so Commit may not hold back Read or Add while it
    // waits for the source. The results start as RESULT_FAIL, so a callback that never ran would
    // fail the checks.
    control().script.in_save = [&] {
        CfVariant out{};
        read = component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"size"), &out);
        (void)CfVariantClear(&out);
        added = add(component, u"alice", u"color", {u"Green"});
    };
    ASSERT_EQ(add(component, u"bob", u"x", {u"2"}), RESULT_OK);
    ASSERT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
    // The callback would otherwise run again in the second commit, and it refers to locals of this
    // test.
    control().script.in_save = nullptr;
    EXPECT_EQ(read, RESULT_OK);
    EXPECT_EQ(added, RESULT_OK);
    // What the data source added during its own write is the next commit's.
    ASSERT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
    const auto calls = commits();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(same_changes({{kAdded, u"bob", u"x", u"2"}}, calls[0].changes));
    // Green was added after the first set was taken and must neither slip into that set nor be
    // lost when the write succeeds.
    EXPECT_TRUE(same_changes({{kAdded, u"alice", u"color", u"Green"}}, calls[1].changes));
}

// What waits and what goes on while the data source writes, for both kinds of data source.
class CommitTurnTest : public OperationTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        OperationTest::SetUp();
        control().script.takes_changes = GetParam();
    }
    void TearDown() override
    {
        control().save_gate.open();
        OperationTest::TearDown();
    }
    // The texts a write handed over for alice/color, whichever the form.
    std::vector<std::u16string> colors_in(const Call& call)
    {
        // A whole tree yields all colors alice has, a change set just those newly added, so the
        // test looks for a text in the result and does not compare whole lists.
        std::vector<std::u16string> out;
        if (call.kind == Call::Kind::save) {
            const auto user = call.tree.find(u"alice");
            if (user != call.tree.end() && user->second.count(u"color") != 0)
                out.assign(user->second.at(u"color").begin(), user->second.at(u"color").end());
        }
        for (const Change& change : call.changes)
            if (change.kind == kAdded && change.key == u"color") out.push_back(change.value);
        return out;
    }
    std::vector<Call> writes(const std::u16string& name)
    {
        std::vector<Call> out;
        for (const Call& call : control().calls_of(GetParam() ? Call::Kind::save_changes : Call::Kind::save))
            if (call.name == name) out.push_back(call);
        return out;
    }
};

// How long a call must stay unfinished to count as waiting. The tests that use it expect the
// timeout, so a passing run spends this time in full.
constexpr auto kSettle = std::chrono::milliseconds(200);

TEST_P(CommitTurnTest, ReadsChangesAndOtherContextsGoOnWhileADataSourceWrites)
{
    const Component component = plant_with(kLoaded);
    ASSERT_EQ(component->Initialize(Str(u"Plant2")), RESULT_OK);
    ASSERT_EQ(add(component, u"alice", u"color", {u"Green"}), RESULT_OK);

    // The gate is closed for Plant1 alone, so Plant2's commit passes while Plant1's is held.
    control().save_gate.close(u"Plant1");
    // launch::async gives the commit a thread of its own; a deferred one would not start until it
    // is waited for.
    auto first = std::async(std::launch::async, [&] { return component->Commit(Str(u"Plant1")); });
    // Until the commit has reached the source, its changes may not be taken yet, and Pink, added
    // below, could end up among them.
    ASSERT_TRUE(control().save_gate.wait_for_waiting(1)) << "the first commit reached its data source";

    CfVariant out{};
    EXPECT_EQ(component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"size"), &out), RESULT_OK);
    (void)CfVariantClear(&out);
    CfVariant profile{};
    EXPECT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"alice"), &profile), RESULT_OK);
    (void)CfVariantClear(&profile);
    EXPECT_EQ(add(component, u"alice", u"color", {u"Pink"}), RESULT_OK);
    EXPECT_EQ(add(component, u"carol", u"x", {u"1"}, u"Plant2"), RESULT_OK);
    EXPECT_EQ(component->Commit(Str(u"Plant2")), RESULT_OK) << "another context's commit is not held up";

    auto second = std::async(std::launch::async, [&] { return component->Commit(Str(u"Plant1")); });
    EXPECT_EQ(second.wait_for(kSettle), std::future_status::timeout) << "a second commit of the context waits";
    // Still one waiter: the second commit waits before it reaches the data source, not inside it.
    EXPECT_EQ(control().save_gate.waiting(), 1);

    control().save_gate.open();
    EXPECT_EQ(first.get(), RESULT_OK);
    EXPECT_EQ(second.get(), RESULT_OK);

    const auto calls = writes(u"Plant1");
    ASSERT_EQ(calls.size(), 2u);
    const auto first_colors = colors_in(calls[0]);
    const auto second_colors = colors_in(calls[1]);
    // For whole trees the first write holds Blue, Green and Red, the second Pink as well; for
    // change sets they are Green, then Pink.
    EXPECT_NE(std::find(first_colors.begin(), first_colors.end(), u"Green"), first_colors.end());
    EXPECT_EQ(std::find(first_colors.begin(), first_colors.end(), u"Pink"), first_colors.end())
        << "what the first commit handed over was taken before the change";
    EXPECT_NE(std::find(second_colors.begin(), second_colors.end(), u"Pink"), second_colors.end());
    EXPECT_TRUE(lock_is_free(component));
}

TEST_P(CommitTurnTest, AnInitializeOfTheContextWaitsForItsCommit)
{
    control().stored[u"Plant1"] = kLoaded;
    const Component component = component_with(u"Plant1");
    // Green is in memory alone until the commit writes it, which is what makes the order visible
    // at the end.
    ASSERT_EQ(add(component, u"alice", u"color", {u"Green"}), RESULT_OK);

    control().save_gate.close(u"Plant1");
    auto commit = std::async(std::launch::async, [&] { return component->Commit(Str(u"Plant1")); });
    ASSERT_TRUE(control().save_gate.wait_for_waiting(1));
    auto initialize = std::async(std::launch::async, [&] { return component->Initialize(Str(u"Plant1")); });
    EXPECT_EQ(initialize.wait_for(kSettle), std::future_status::timeout);

    // Meanwhile the old context still answers.
    CfVariant out{};
    EXPECT_EQ(component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"size"), &out), RESULT_OK);
    (void)CfVariantClear(&out);

    control().save_gate.open();
    EXPECT_EQ(commit.get(), RESULT_OK);
    EXPECT_EQ(initialize.get(), RESULT_OK);
    // The new context loaded what the commit wrote.
    CfVariant color{};
    ASSERT_EQ(component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &color), RESULT_OK);
    // Had Initialize loaded before the write, it would have found Blue and Red without Green.
    EXPECT_EQ(support::strings_of(color), (std::vector<std::u16string>{u"Blue", u"Green", u"Red"}));
    (void)CfVariantClear(&color);
}

// Bool() supplies false and true, so each CommitTurnTest runs once with whole trees and once with
// change sets.
INSTANTIATE_TEST_SUITE_P(DataSources, CommitTurnTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("ChangeSets") : std::string("WholeTrees");
                         });

}  // namespace
}  // namespace operations
