// Every allocation of every operation failing in turn: the operation answers
// RESULT_OUT_OF_MEMORY (Commit: RESULT_FAIL with the exception traced), leaks nothing, leaves the
// lock free and the store in a state that the call could have produced.
#include <new>

#include "module/tests/operations_support.h"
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
        // One output variant serves all rounds of a case. The check clears it at its end, so the
        // next call starts with an empty one and no answer leaks.
        CfVariant output;
        (void)CfVariantInit(&output);
        const bool outputs = c.op == Op::read || c.op == Op::read_all;
        // The three callables make a fresh component, run the call, and check one round. round.hit
        // tells whether the fault struck; a round without a hit is an ordinary successful call.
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
                if (c.op == Op::read) {
                    // A Read cut short must yield no values at all, not the part gathered before
                    // the fault.
                    EXPECT_TRUE(read_answer_is(output, round.result == RESULT_OK ? c.read : std::vector<std::u16string>{}));
                } else if (c.op == Op::read_all) {
                    if (round.result == RESULT_OK) {
                        EXPECT_TRUE(profile_is(output, c.profile));
                    } else {
                        EXPECT_EQ(output.vt, CF_VT_EMPTY) << "the output is left as it was";
                    }
                }
                (void)CfVariantClear(&output);

                scripted::Users state;
                ASSERT_TRUE(committed(component, &state));
                if (round.result == RESULT_OK) {
                    EXPECT_EQ(state, c.end) << describe(state);
                } else {
                    // For Update this accepts color with Blue and Red, or no color; it does not
                    // accept the finished Green beside an error code.
                    bool allowed = state == c.start;
                    for (const auto& other : c.also_allowed) allowed = allowed || state == other;
                    EXPECT_TRUE(allowed) << "a call cut short left " << describe(state);
                }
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

}  // namespace
}  // namespace operations
