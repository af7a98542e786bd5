// Every allocation of every operation failing in turn: the operation answers
// RESULT_OUT_OF_MEMORY (Commit: RESULT_FAIL with the exception traced; Refresh and WaitForChange
// trace the exception too), leaks nothing, leaves the lock free and the store in a state that
// the call could have produced.
#include <new>

#include "module/tests/operations_support.h"
#include "userprofile/on_touch.h"
#include "userprofile/userprofile.h"
#include "tests/support/allocation_faults.h"

namespace operations {
namespace {

using support::AllocationFaults;
using support::Str;

// One operation, the store it starts from and what it may leave. Fields an operation does not use
// stay empty; for Read and ReadAll the value is built, but the output variant is passed in its
// place.
struct Case {
    const char* name;
    scripted::Users start;
    Op op;
    const char16_t* key;
    Form form;  // the value of Add, Update and Remove
    std::vector<std::u16string> texts;
    scripted::Users end;  // after the call ran untouched by the fault
    // What a call cut short may leave besides the start: Update is RemoveKey, then Add.
    std::vector<scripted::Users> also_allowed;
    std::vector<std::u16string> read;  // Read's answer
    scripted::Keys profile;            // ReadAll's answer
};

// kCases copies this while it is initialized, so it has to be defined before it in this file.
const scripted::Users kAlice = {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}}};

// Update has the only row with an in-between state: once RemoveKey has run and Add has not, alice
// holds size alone. A fault in the other rows must leave the start exactly, so an array Add stores
// a, b and c or nothing, and an array Remove of Blue and Red does not take just one.
const Case kCases[] = {
    {"Read of one value", kAlice, Op::read, u"Size", Form::empty, {}, kAlice, {}, {u"L"}, {}},
    {"Read of several values", kAlice, Op::read, u"Color", Form::empty, {}, kAlice, {}, {u"Blue", u"Red"}, {}},
    {"Add of a string for a new user", {}, Op::add, u"Color", Form::one_string, {u"Blue"},
     {{u"alice", {{u"color", {u"Blue"}}}}}, {}, {}, {}},
    {"Add of a string to a key", kAlice, Op::add, u"Color", Form::one_string, {u"Green"},
     {{u"alice", {{u"color", {u"Blue", u"Green", u"Red"}}, {u"size", {u"L"}}}}}, {}, {}, {}},
    {"Add of an array for a new user", {}, Op::add, u"Color", Form::array, {u"a", u"b", u"c"},
     {{u"alice", {{u"color", {u"a", u"b", u"c"}}}}}, {}, {}, {}},
    {"Update", kAlice, Op::update, u"Color", Form::array, {u"Green"},
     {{u"alice", {{u"color", {u"Green"}}, {u"size", {u"L"}}}}}, {{{u"alice", {{u"size", {u"L"}}}}}}, {}, {}},
    {"Remove of a string", kAlice, Op::remove, u"Color", Form::one_string, {u"Blue"},
     {{u"alice", {{u"color", {u"Red"}}, {u"size", {u"L"}}}}}, {}, {}, {}},
    {"Remove of an array", kAlice, Op::remove, u"Color", Form::array_by_reference, {u"Blue", u"Red"},
     {{u"alice", {{u"size", {u"L"}}}}}, {}, {}, {}},
    {"RemoveKey", kAlice, Op::remove_key, u"Color", Form::empty, {}, {{u"alice", {{u"size", {u"L"}}}}}, {}, {}, {}},
    {"RemoveUser", kAlice, Op::remove_user, u"Color", Form::empty, {}, {}, {}, {}, {}},
    {"ReadAll", kAlice, Op::read_all, u"Color", Form::empty, {}, kAlice, {}, {}, kAlice.at(u"alice")},
};

// What the call answered: Read's values, ReadAll's profile, or the output left as it was.
void expect_answer(const Case& c, CFRESULT result, CfVariant& output)
{
    if (c.op == Op::read) {
        EXPECT_TRUE(read_answer_is(output, result == RESULT_OK ? c.read : std::vector<std::u16string>{}));
    } else if (c.op == Op::read_all && result == RESULT_OK) {
        EXPECT_TRUE(profile_is(output, c.profile));
    } else {
        EXPECT_EQ(output.vt, CF_VT_EMPTY) << "the output is left as it was";
    }
    (void)CfVariantClear(&output);
}

// What the call left to commit: its end when it succeeded, else its start or a state it allows.
void expect_state(const Case& c, CFRESULT result, const scripted::Users& state)
{
    if (result == RESULT_OK) {
        EXPECT_EQ(state, c.end) << describe(state);
        return;
    }
    bool allowed = state == c.start;
    for (const auto& other : c.also_allowed) allowed = allowed || state == other;
    EXPECT_TRUE(allowed) << "a call cut short left " << describe(state);
}

class AllocationFaultTest : public OperationTest {
protected:
    void SetUp() override
    {
        OperationTest::SetUp();
        // GTEST_SKIP in SetUp keeps the test body from running, so without interposition the tests
        // are reported as skipped, not as passed.
        if (!AllocationFaults::available()) GTEST_SKIP() << "allocation faults need symbol interposition";
    }
};

TEST_F(AllocationFaultTest, EveryOperationAnswersOutOfMemoryAndChangesAllOrNothing)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Everything the call needs is made before the fault is armed.
        const Str context(u"PLANT1"), user(u"Alice"), key(c.key);
        Value value(c.form, c.texts);
        CfVariant output;
        (void)CfVariantInit(&output);
        const bool outputs = c.op == Op::read || c.op == Op::read_all;
        exhaust_allocations(
            [&] { return plant_with(c.start); },
            [&](const Component& component) {
                return run(component, c.op, context, user, key, outputs ? &output : value.get());
            },
            [&](const AllocationRound& round, const Component& component) {
                if (!round.hit) {
                    EXPECT_EQ(round.result, RESULT_OK) << "untouched by the fault";
                } else {
                    EXPECT_EQ(round.result, RESULT_OUT_OF_MEMORY);
                    EXPECT_TRUE(traced(*trace, {}));
                }
                EXPECT_TRUE(lock_is_free(component));
                expect_answer(c, round.result, output);
                scripted::Users state;
                ASSERT_TRUE(committed(component, &state));
                expect_state(c, round.result, state);
            });
    }
}

// The same on a context loaded on touch, where each call first loads the user it names: cut short
// anywhere, including in that load, the call changes all or nothing, and the change set it leaves
// writes a state the call could have produced.
TEST_F(AllocationFaultTest, OnTouchEveryOperationLoadsItsUserAndChangesAllOrNothing)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Str context(u"PLANT1"), user(u"Alice"), key(c.key);
        Value value(c.form, c.texts);
        CfVariant output;
        (void)CfVariantInit(&output);
        const bool outputs = c.op == Op::read || c.op == Op::read_all;
        exhaust_allocations(
            [&] {
                control().reset();
                control().script.offers_rows = true;
                control().script.offers_users = true;
                control().script.takes_changes = true;
                control().stored[u"Plant1"] = c.start;
                Component component = support::create_component();
                cf::com_ptr<IUserProfileOnTouch> lazy;
                EXPECT_EQ(component->QueryInterface(&IID_IUserProfileOnTouch, lazy.put_void()), RESULT_OK);
                if (lazy) {
                    EXPECT_EQ(lazy->InitializeOnTouch(Str(u"Plant1")), RESULT_OK);
                }
                trace->clear();
                return component;
            },
            [&](const Component& component) {
                return run(component, c.op, context, user, key, outputs ? &output : value.get());
            },
            [&](const AllocationRound& round, const Component& component) {
                if (!round.hit) {
                    EXPECT_EQ(round.result, RESULT_OK) << "untouched by the fault";
                } else {
                    EXPECT_EQ(round.result, RESULT_OUT_OF_MEMORY);
                }
                EXPECT_TRUE(lock_is_free(component));
                expect_answer(c, round.result, output);
                ASSERT_EQ(component->Commit(context), RESULT_OK);
                expect_state(c, round.result, control().stored[u"Plant1"]);
                EXPECT_TRUE(control().calls_of(scripted::Call::Kind::load_rows).empty()) << "nothing loads whole";
            });
    }
}

// Commit reports an allocation failure like every other exception it stops: RESULT_FAIL with
// the exception's description traced.
TEST_F(AllocationFaultTest, CommitAnswersFailWithTheExceptionTraced)
{
    const scripted::Users start = {{u"alice", {{u"color", {u"Blue", u"Red"}}}}, {u"bob", {{u"size", {u"L"}}}}};
    const Str context(u"PLANT1");
    // The text of what() is up to the standard library, so it is asked for, not spelled out.
    const std::string description = std::bad_alloc().what();
    std::size_t saves_before = 0;
    exhaust_allocations(
        [&] {
            Component component = plant_with(start);
            // Saves recorded up to this point do not belong to the call under test, so the checks
            // compare against this number and not against zero.
            saves_before = control().calls_of(scripted::Call::Kind::save).size();
            return component;
        },
        [&](const Component& component) { return component->Commit(context); },
        [&](const AllocationRound& round, const Component& component) {
            const auto saves = control().calls_of(scripted::Call::Kind::save);
            if (!round.hit) {
                EXPECT_EQ(round.result, RESULT_OK);
                ASSERT_EQ(saves.size(), saves_before + 1);
                EXPECT_EQ(saves.back().tree, start);
            } else {
                EXPECT_EQ(round.result, RESULT_FAIL);
                const auto lines = component_lines(*trace);
                EXPECT_EQ(lines.size(), 1u);
                // EXPECT_EQ does not stop the check, so the guard keeps lines[0] from being read
                // when nothing was traced.
                if (!lines.empty()) {
                    EXPECT_EQ(lines[0].level, 2u);
                    // rfind with position 0 can match only at the start, so this is a prefix test.
                    EXPECT_EQ(lines[0].message.rfind("CUserProfile::Commit failed, Exception: ", 0), 0u) << lines[0].message;
                    EXPECT_NE(lines[0].message.find(description), std::string::npos) << lines[0].message;
                }
                // The fault may strike before or after the data source is called, so zero or one
                // new save is acceptable.
                EXPECT_LE(saves.size(), saves_before + 1) << "Save is not repeated";
            }
            EXPECT_TRUE(lock_is_free(component));
            EXPECT_TRUE(store_is(component, start));
        });
}

// Refresh and WaitForChange trace what they stop as Commit does, but an allocation failure stays
// RESULT_OUT_OF_MEMORY, whether the component's allocation failed or the data source's; nothing
// changes.
TEST_F(AllocationFaultTest, RefreshAndWaitAnswerOutOfMemoryWithTheExceptionTraced)
{
    using Sync = cf::com_ptr<VizAru::IUserProfileSync>;
    const scripted::Users start = {{u"alice", {{u"color", {u"Blue", u"Red"}}}}, {u"bob", {{u"size", {u"L"}}}}};
    const std::string description = std::bad_alloc().what();
    struct SyncCase {
        const char* name;
        bool refresh;  // else WaitForChange
        const char* exception_line;
        const char* source_line;
    };
    // Refresh finds nothing new: the scripted source builds answers of users without checking
    // its own allocations, which would make a failure of its own look like a malformed answer.
    const SyncCase cases[] = {
        {"Refresh", true, "CUserProfile::Refresh failed, Exception: ",
         "CUserProfile::Refresh, UserProfileDatasource failed, ErrCode 0x8000001D "},
        {"WaitForChange", false, "CUserProfile::WaitForChange failed, Exception: ",
         "CUserProfile::WaitForChange, UserProfileDatasource failed, ErrCode 0x8000001D "},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Str context(u"PLANT1");
        int stopped_here = 0;  // rounds whose exception the component stopped itself
        exhaust_allocations(
            [&] {
                control().reset();
                // A source is refreshed only when it takes change sets too.
                control().script.takes_changes = true;
                control().script.takes_sync = true;
                Component component = plant_with(start);
                control().script.read_result = RESULT_FALSE;
                control().script.read_revision = 5;
                control().pending_change = true;
                return component;
            },
            [&](const Component& component) {
                Sync sync;
                if (component->QueryInterface(&IID_IUserProfileSync, sync.put_void()) != RESULT_OK) return RESULT_FAIL;
                return c.refresh ? sync->Refresh(context) : sync->WaitForChange(context, 0);
            },
            [&](const AllocationRound& round, const Component& component) {
                if (!round.hit) {
                    EXPECT_EQ(round.result, RESULT_OK);
                    EXPECT_TRUE(traced(*trace, {}));
                } else {
                    EXPECT_EQ(round.result, RESULT_OUT_OF_MEMORY);
                    const auto lines = component_lines(*trace);
                    EXPECT_EQ(lines.size(), 1u);
                    if (!lines.empty()) {
                        const std::string& message = lines[0].message;
                        EXPECT_EQ(lines[0].level, 2u);
                        const bool stopped = message.rfind(c.exception_line, 0) == 0 &&
                                             message.find(description) != std::string::npos;
                        if (stopped) ++stopped_here;
                        EXPECT_TRUE(stopped || message == c.source_line) << message;
                    }
                }
                EXPECT_TRUE(lock_is_free(component));
                // This source takes change sets, so memory is read back user by user.
                for (const auto& [user, keys] : start) {
                    cf::unique_variant profile;
                    ASSERT_EQ(component->ReadAll(context, Str(user.c_str()), profile.get()), RESULT_OK);
                    EXPECT_TRUE(profile_is(*profile.get(), keys));
                }
            });
        EXPECT_GT(stopped_here, 0) << "some allocation of the component's own failed";
    }
}

}  // namespace
}  // namespace operations
