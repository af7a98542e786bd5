// Initialize replacing a context while its data source loads: other contexts are read, changed,
// committed and initialised meanwhile; readers of the context being replaced see the old one
// until the new one is swapped in whole; a data source may call back from Load; of two calls for
// one context the last to swap its context in wins.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "module/tests/operations_support.h"

namespace operations {
namespace {

using support::Str;

const scripted::Users kOld = {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"10"}}}}};
const scripted::Users kNew = {{u"alice", {{u"color", {u"Green", u"Pink"}}, {u"shape", {u"round"}}}}};
const scripted::Users kOther = {{u"bob", {{u"lang", {u"de"}}}}};
const scripted::Users kThird = {{u"carol", {{u"x", {u"1"}}}}};

// A load failure that no table of ours names: it must come back exactly.
const CFRESULT kLoadRefused = static_cast<CFRESULT>(0x80004242u);

std::vector<std::u16string> read_values(const Component& component, const char16_t* context, const char16_t* user,
                                        const char16_t* key, CFRESULT* result = nullptr)
{
    CfVariant answer;
    (void)CfVariantInit(&answer);
    const CFRESULT read = component->Read(Str(context), Str(user), Str(key), &answer);
    if (result != nullptr) *result = read;
    std::vector<std::u16string> values = read == RESULT_OK ? support::strings_of(answer) : std::vector<std::u16string>{};
    (void)CfVariantClear(&answer);
    return values;
}

::testing::AssertionResult read_all_is(const Component& component, const char16_t* context, const char16_t* user,
                                       const scripted::Keys& expected)
{
    CfVariant profile;
    (void)CfVariantInit(&profile);
    const CFRESULT read = component->ReadAll(Str(context), Str(user), &profile);
    ::testing::AssertionResult same = read == RESULT_OK ? profile_is(profile, expected)
                                                        : ::testing::AssertionFailure() << "ReadAll answered " << CfResultName(read);
    (void)CfVariantClear(&profile);
    return same;
}

// Runs `meanwhile` on another thread while a Load is held at `gate`. A hang guard, not a speed
// goal: should `meanwhile` wait for the held Load, the gate opens so that nothing stays stuck.
::testing::AssertionResult goes_on_while_held(scripted::Gate& gate, const std::function<void()>& meanwhile)
{
    std::promise<void> finished;
    auto done = finished.get_future();
    std::thread worker([&] {
        meanwhile();
        finished.set_value();
    });
    const bool in_time = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!in_time) gate.open();
    worker.join();
    if (in_time) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "it waited for the held Load";
}

class InitializeLoadTest : public OperationTest {
protected:
    // Plant1 holding kOld and Plant2 holding kOther, as their data source stored them.
    Component two_contexts()
    {
        control().stored[u"Plant1"] = kOld;
        control().stored[u"Plant2"] = kOther;
        Component component = component_with(u"Plant1");
        EXPECT_EQ(component->Initialize(Str(u"Plant2")), RESULT_OK);
        trace->clear();
        return component;
    }
};

// While Plant1's new data source is held in Load, everything else goes on, and Plant1 itself
// still answers with the old context; once the call returns, Plant1 is the new context whole, or
// gone when the load failed.
TEST_F(InitializeLoadTest, OtherContextsGoOnAndTheOldContextAnswersUntilTheSwap)
{
    const Line initialized{4, "UserProfileDatasource is initialized"};
    struct Case {
        const char* name;
        CFRESULT load_result;
        bool load_throws;
        CFRESULT result;
        bool entered;  // Plant1 is the new context afterwards; else it is gone
        std::vector<Line> lines;  // what the component traced while and after the load was held
    } const cases[] = {
        {"the load succeeds", RESULT_OK, false, RESULT_OK, true, {initialized}},
        {"the load answers a failure", kLoadRefused, false, kLoadRefused, false, {initialized}},
        {"the load throws", RESULT_OK, true, RESULT_FAIL, false,
         {initialized, {2, "LoadConfiguration failed, Exception:  scripted Load failure"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control().reset();
        const Component component = two_contexts();
        control().stored[u"Plant1"] = kNew;

        control().load_gate.close(u"Plant1");
        auto replacing = std::async(std::launch::async, [&] { return component->Initialize(Str(u"Plant1")); });
        ASSERT_TRUE(control().load_gate.wait_for_waiting(1)) << "the new Load was reached";
        trace->clear();
        const auto meanwhile = [&] {
            EXPECT_EQ(read_values(component, u"Plant2", u"bob", u"lang"), std::vector<std::u16string>{u"de"});
            EXPECT_TRUE(read_all_is(component, u"plant2", u"BOB", kOther.at(u"bob")));
            Value french(Form::one_string, {u"fr"});
            EXPECT_EQ(component->Add(Str(u"Plant2"), Str(u"bob"), Str(u"lang"), french.get()), RESULT_OK);
            EXPECT_EQ(component->Commit(Str(u"Plant2")), RESULT_OK);
            EXPECT_EQ(component->Initialize(Str(u"Plant3")), RESULT_OK) << "another context loads meanwhile";
            EXPECT_EQ(read_values(component, u"PLANT1", u"alice", u"color"), std::vector<std::u16string>{u"Blue"});
            EXPECT_TRUE(read_all_is(component, u"Plant1", u"Alice", kOld.at(u"alice")));
        };
        EXPECT_TRUE(goes_on_while_held(control().load_gate, meanwhile));
        EXPECT_EQ(control().live_instances.load(), 4) << "the old Plant1 keeps its plug-in while the new one loads";
        // Read by the held Load once it passes the gate (Plant3 has loaded by now).
        control().script.load_result = c.load_result;
        control().script.load_throws = c.load_throws;
        control().load_gate.open();
        EXPECT_EQ(replacing.get(), c.result);
        EXPECT_TRUE(traced(*trace, c.lines));
        control().script.load_throws = false;

        if (c.entered) {
            EXPECT_EQ(read_values(component, u"Plant1", u"alice", u"color"), (std::vector<std::u16string>{u"Green", u"Pink"}));
            EXPECT_TRUE(read_all_is(component, u"Plant1", u"alice", kNew.at(u"alice")));
            EXPECT_TRUE(store_is(component, kNew));
        } else {
            CFRESULT read = RESULT_OK;
            (void)read_values(component, u"Plant1", u"alice", u"color", &read);
            EXPECT_EQ(read, RESULT_NOT_FOUND) << "a failed load leaves no Plant1";
        }
        EXPECT_EQ(control().live_instances.load(), c.entered ? 3 : 2) << "the old Plant1's plug-in is given back";
        EXPECT_TRUE(store_is(component, {{u"bob", {{u"lang", {u"de", u"fr"}}}}}, u"Plant2"));
        EXPECT_TRUE(lock_is_free(component));
    }
}

// A reader of the context being replaced sees the old profile, then the new one, whole, and
// never the old one again once it has seen the new.
TEST_F(InitializeLoadTest, ReadersOfTheReplacedContextSeeTheOldOrTheNewNeverAMix)
{
    const Component component = two_contexts();
    control().stored[u"Plant1"] = kNew;
    control().load_gate.close(u"Plant1");
    auto replacing = std::async(std::launch::async, [&] { return component->Initialize(Str(u"Plant1")); });
    ASSERT_TRUE(control().load_gate.wait_for_waiting(1));

    std::atomic<bool> replaced{false};
    std::promise<void> first_read;
    std::vector<std::string> errors;
    int olds = 0;
    int news = 0;
    int reads = 0;
    std::thread reader([&] {
        bool seen_new = false;
        for (bool last = false; !last;) {
            last = replaced.load();
            CfVariant profile;
            (void)CfVariantInit(&profile);
            const CFRESULT read = component->ReadAll(Str(u"Plant1"), Str(u"alice"), &profile);
            const bool is_old = read == RESULT_OK && profile_is(profile, kOld.at(u"alice"));
            const bool is_new = read == RESULT_OK && profile_is(profile, kNew.at(u"alice"));
            (void)CfVariantClear(&profile);
            if (!is_old && !is_new && errors.size() < 5) errors.push_back("a profile neither old nor new");
            if (is_old && seen_new && errors.size() < 5) errors.push_back("the old profile after the new one");
            if (last && !is_new) errors.push_back("not the new profile after Initialize returned");
            seen_new = seen_new || is_new;
            olds += is_old ? 1 : 0;
            news += is_new ? 1 : 0;
            if (++reads == 1) first_read.set_value();
        }
    });
    first_read.get_future().wait();
    control().load_gate.open();
    EXPECT_EQ(replacing.get(), RESULT_OK);
    replaced = true;
    reader.join();

    for (const std::string& error : errors) ADD_FAILURE() << error;
    EXPECT_GE(olds, 1) << "the first read, while the load was held, saw the old profile";
    EXPECT_GE(news, 1);
    EXPECT_TRUE(lock_is_free(component));
}

// Of two calls for one context, the last to swap its context in wins, whole. For a context that
// does not exist yet nothing makes the second call wait: it swaps in first and the held call
// replaces it. For an existing context the second call waits for the first's turn, loads after
// the first has swapped in, and replaces that.
TEST_F(InitializeLoadTest, TheLastToSwapItsContextInWins)
{
    struct Case {
        const char* name;
        bool exists;
        const scripted::Users* seen_between;  // Plant3 after the second call returned, or null: not waited for
        const scripted::Users* final_state;
        const char16_t* saved_name;
    } const cases[] = {
        {"a new context", false, &kThird, &kNew, u"Plant3"},
        {"an existing context", true, nullptr, &kThird, u"PLANT3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control().reset();
        control().stored[u"Plant3"] = kOld;
        const Component component = component_with(c.exists ? u"Plant3" : u"Plant1");
        control().stored[u"Plant3"] = kNew;     // the first call's load
        control().stored[u"PLANT3"] = kThird;   // the second call's
        control().load_gate.close(u"Plant3");  // holds the first call only: the gate compares names as passed
        auto first = std::async(std::launch::async, [&] { return component->Initialize(Str(u"Plant3")); });
        ASSERT_TRUE(control().load_gate.wait_for_waiting(1));

        if (c.seen_between != nullptr) {
            const auto second = [&] { EXPECT_EQ(component->Initialize(Str(u"PLANT3")), RESULT_OK); };
            EXPECT_TRUE(goes_on_while_held(control().load_gate, second));
            EXPECT_TRUE(read_all_is(component, u"plant3", u"carol", c.seen_between->at(u"carol")));
            control().load_gate.open();
            EXPECT_EQ(first.get(), RESULT_OK);
        } else {
            auto second = std::async(std::launch::async, [&] { return component->Initialize(Str(u"PLANT3")); });
            control().load_gate.open();
            EXPECT_EQ(first.get(), RESULT_OK);
            EXPECT_EQ(second.get(), RESULT_OK);
        }

        EXPECT_TRUE(store_is(component, *c.final_state, u"plant3"));
        const auto saves = control().calls_of(scripted::Call::Kind::save);
        ASSERT_FALSE(saves.empty());
        EXPECT_EQ(support::utf8(saves.back().name), support::utf8(c.saved_name)) << "the winner's own name and plug-in";
        EXPECT_EQ(control().live_instances.load(), c.exists ? 1 : 2) << "only the winner's plug-in stays for Plant3";
        EXPECT_TRUE(lock_is_free(component));
    }
}

// A data source calls back from Load on the loading thread: it finds the context being replaced
// still there, changes and commits it (the load then reads what it committed), and reaches the
// other contexts as any caller would.
TEST_F(InitializeLoadTest, CallsBackFromLoadReachTheOldContextAndTheOthers)
{
    const Component component = two_contexts();
    bool called = false;
    control().script.in_load = [&] {
        called = true;
        EXPECT_EQ(read_values(component, u"Plant1", u"alice", u"color"), std::vector<std::u16string>{u"Blue"});
        Value yellow(Form::one_string, {u"Yellow"});
        EXPECT_EQ(component->Add(Str(u"Plant1"), Str(u"alice"), Str(u"color"), yellow.get()), RESULT_OK);
        EXPECT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK) << "the commit turn the call holds is this thread's";
        EXPECT_TRUE(read_all_is(component, u"Plant2", u"bob", kOther.at(u"bob")));
        Value french(Form::one_string, {u"fr"});
        EXPECT_EQ(component->Add(Str(u"Plant2"), Str(u"bob"), Str(u"lang"), french.get()), RESULT_OK);
    };
    EXPECT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
    control().script.in_load = nullptr;
    EXPECT_TRUE(called);

    EXPECT_TRUE(store_is(component, {{u"alice", {{u"color", {u"Blue", u"Yellow"}}, {u"size", {u"10"}}}}}));
    EXPECT_TRUE(store_is(component, {{u"bob", {{u"lang", {u"de", u"fr"}}}}}, u"Plant2"));
    EXPECT_EQ(control().live_instances.load(), 2);
    EXPECT_TRUE(lock_is_free(component));
}

// A data source that initialises its own context again from Load: the inner call swaps its
// context in first, and the outer call, the last to swap, replaces it.
TEST_F(InitializeLoadTest, AnInitializeFromLoadOfTheSameContextIsReplacedByTheOuterCall)
{
    const Component component = two_contexts();
    control().stored[u"Plant1"] = kNew;    // the outer call's load
    control().stored[u"PLANT1"] = kThird;  // the inner call's
    bool inner = false;
    control().script.in_load = [&] {
        if (inner) return;
        inner = true;
        EXPECT_EQ(component->Initialize(Str(u"PLANT1")), RESULT_OK);
        EXPECT_TRUE(read_all_is(component, u"Plant1", u"carol", kThird.at(u"carol"))) << "the inner context is in";
    };
    EXPECT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
    control().script.in_load = nullptr;
    EXPECT_TRUE(inner);

    EXPECT_TRUE(store_is(component, kNew));
    EXPECT_EQ(support::utf8(control().calls_of(scripted::Call::Kind::save).back().name), "Plant1");
    EXPECT_EQ(control().live_instances.load(), 2) << "the inner call's plug-in is given back";
    EXPECT_TRUE(lock_is_free(component));
}

}  // namespace
}  // namespace operations
