// Initialize as a host drives it: which contexts it enters, replaces or leaves alone, what it
// hands the data source, what it traces and returns on every failure, and the data source
// initialised flag that Commit depends on.
#include <gtest/gtest.h>

#include <thread>

#include "exchange/tests/exchange_checks.h"
#include "platform/platform.h"

using namespace exchange_checks;

namespace {

// Traced at level 4 once Start has returned and before Load is called: a throwing Start leaves no
// such line, a throwing or failing Load still leaves one.
constexpr const char* kCreated = "UserProfileDatasource is initialized";
// Matched character for character against the trace, odd spelling included, so it has to change
// together with the component's own text.
constexpr const char* kNotInitialized = "CUserProfile::Commit, UserProfileDatasource is not initilalized";

// Two users, one of them with a two-value key, so a commit that lost a user, a key or one of
// several values would differ from it.
const Users kPlantUsers = {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}}, {u"bob", {{u"lang", {u"de"}}}}};

// Adds two probes to the component fixture that read the initialised flag from outside, through
// the way Commit refuses. Both probes clear the trace, so checks on what Initialize traced have to
// run before either of them.
class InitializeTest : public support::ComponentTest {
protected:
    // The data source's key now names a class that its module does not serve.
    static void break_plugin_creation()
    {
        const std::string value = support::module_file("userprofile_scripted") + "|{00000000-0000-0000-0000-000000000000}";
        // Takes effect at the next Initialize, even for a component that already exists. It stays
        // in force until support::use_scripted_source() is called again.
        cf::platform::set_environment("CF_PLUGIN_USERPROFILESOURCE", value.c_str());
    }
    void load_tree(const Users& users)
    {
        // Both settings are needed: the shape selects the tree as Load's answer, the second line
        // supplies its content. They apply to later Loads, so contexts already entered keep what
        // they hold.
        control().script.load_shape = LoadShape::tree;
        control().script.load_tree = users;
    }
    // Commit answers from the flag before it looks at the context.
    ::testing::AssertionResult flag_is_false(VizAru::IUserProfileComponent& component)
    {
        trace->clear();
        // The call log grows over the whole test, so saves made earlier are counted first and the
        // refusal must add none.
        const std::size_t saves = control().calls_of(Call::Kind::save).size();
        // The name is in no store, which makes the answers distinct: with the flag false Commit
        // gives RESULT_INVALID_ARG, with it true the same call would give RESULT_NOT_FOUND.
        const CFRESULT committed = component.Commit(Str(u"any context"));
        const bool traced = lines_with(*trace, 2, kNotInitialized) == 1;
        trace->clear();
        if (committed == RESULT_INVALID_ARG && traced && control().calls_of(Call::Kind::save).size() == saves)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "Commit gave " << hex(committed);
    }
    ::testing::AssertionResult flag_is_true(VizAru::IUserProfileComponent& component)
    {
        trace->clear();
        // Getting as far as the missing context proves that the flag was passed. This works as
        // long as no test initialises a context of this name.
        const CFRESULT committed = component.Commit(Str(u"never initialised"));
        const bool traced = lines_with(*trace, 2, "CUserProfile::Commit, Context never initialised not found") == 1;
        trace->clear();
        if (committed == RESULT_NOT_FOUND && traced) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "Commit gave " << hex(committed);
    }
};

// The name is checked ahead of everything else, so a refused call leaves the plug-in count, the
// flag and the store as they were.
TEST_F(InitializeTest, EmptySystemContextIsRefusedBeforeAnyPlugInIsCreated)
{
    struct Case {
        const char* what;
        bool null;
    };
    const Case cases[] = {{"null handle", true}, {"string of length 0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both starting values of the flag are needed: on a fresh component a refusal that cleared
        // it would go unnoticed, after a success one that set it would.
        for (const bool earlier_success : {false, true}) {
            SCOPED_TRACE(earlier_success ? "after a successful Initialize" : "on a fresh component");
            control().reset();
            auto component = support::create_component();
            if (earlier_success) {
                ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
            }
            // One plug-in already exists after the earlier success and none on a fresh component,
            // so the check compares with this count and not with zero.
            const int created = control().created.load();
            trace->clear();
            Str empty(u"");
            EXPECT_EQ(component->Initialize(c.null ? nullptr : empty.get()), RESULT_INVALID_ARG);
            EXPECT_TRUE(traced_once(*trace, 2, "SystemContext is empty"));
            // With the line above this fixes the whole trace: the refusal and nothing else, so no
            // creation line of level 4 either.
            EXPECT_EQ(trace->component_lines().size(), 1u);
            EXPECT_EQ(control().created.load(), created) << "no plug-in was asked for";
            // The flag keeps its value either way.
            if (earlier_success) {
                EXPECT_TRUE(flag_is_true(*component));
                EXPECT_TRUE(context_present(*component, *trace, u"Plant1"));
            } else {
                EXPECT_TRUE(flag_is_false(*component));
            }
        }
    }
}

// What becomes of the context for each answer of Load, when there was no context of that name
// before and when there was one.
TEST_F(InitializeTest, LoadResultDecidesWhetherTheContextIsEntered)
{
    // Load's answer and Initialize's result are separate columns because they differ in one case:
    // RESULT_NO_DATA comes back as RESULT_OK.
    struct Case {
        const char* what;
        CFRESULT load_result;
        CFRESULT expected;
        bool entered;
        Users users;  // what the context holds afterwards, when entered
    };
    // Just RESULT_OK and RESULT_NO_DATA enter a context. The two positive codes are there because
    // a check on the sign alone would take them for success; they must come back unchanged and
    // leave no context.
    const Case cases[] = {
        {"success", RESULT_OK, RESULT_OK, true, kPlantUsers},
        {"no data: nothing is imported", RESULT_NO_DATA, RESULT_OK, true, {}},
        {"general failure", RESULT_FAIL, RESULT_FAIL, false, {}},
        {"not found", RESULT_NOT_FOUND, RESULT_NOT_FOUND, false, {}},
        {"invalid argument", RESULT_INVALID_ARG, RESULT_INVALID_ARG, false, {}},
        {"positive 1", 1, 1, false, {}},
        {"largest positive", 0x7FFFFFFF, 0x7FFFFFFF, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(replacing ? "replacing a context" : "new context");
            control().reset();
            auto component = support::create_component();
            if (replacing) {
                // A user that kPlantUsers lacks, so anything left over from the replaced context
                // would show up in the later commit.
                load_tree({{u"old", {{u"key", {u"value"}}}}});
                ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
            }
            // Scripted for every case, including RESULT_NO_DATA. That case still expects an empty
            // context, which shows that the result decides and not the tree on offer.
            load_tree(kPlantUsers);
            // Set after the first Initialize, which has to succeed for there to be a context to
            // replace.
            control().script.load_result = c.load_result;
            trace->clear();
            EXPECT_EQ(component->Initialize(Str(u"Plant1")), c.expected);
            // Results of the data source are passed on untraced.
            EXPECT_TRUE(no_failure_traced(*trace));
            EXPECT_TRUE(traced_once(*trace, 4, kCreated));
            // When replacing, two plug-ins have been created by now. A success drops the old one
            // and leaves 1; a failure drops the old and the new and leaves 0, so a failed reload
            // also costs the earlier context.
            EXPECT_EQ(control().live_instances.load(), c.entered ? 1 : 0)
                << "a kept context holds the only reference; a rejected one none";
            // The flag follows the creation and start of the plug-in, not the outcome of Load, so
            // it is true in the failing cases too.
            EXPECT_TRUE(flag_is_true(*component));
            if (c.entered) {
                // Looked up as "plant1" but saved as "Plant1": the lookup folds case, while the
                // data source gets the spelling given to Initialize.
                EXPECT_TRUE(commits(*component, control(), u"plant1", u"Plant1", c.users));
            } else {
                EXPECT_TRUE(context_absent(*component, *trace, u"Plant1"));
            }
        }
    }
}

TEST_F(InitializeTest, NoDataGivesAnEmptyContextThatCanBeFilledAndCommitted)
{
    auto component = support::create_component();
    ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);  // nothing was ever saved under Plant1
    ASSERT_EQ(control().calls_of(Call::Kind::load).size(), 1u);
    trace->clear();
    cf::unique_variant value;
    // The complaint is about the user, not the context, so the context did get into the store
    // although nothing was loaded.
    EXPECT_EQ(component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), value.get()), RESULT_NOT_FOUND);
    EXPECT_TRUE(traced_once(*trace, 2, "CUserProfile::Read, User alice not found"));
    // An empty context is still handed to Save, with a tree that has no users, and is not skipped.
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", {}));
    // The variant is cleared before the second commit, so "Blue" has to live on in the context
    // independently of it.
    CfVariant blue = support::string_variant(u"Blue");
    EXPECT_EQ(component->Add(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &blue), RESULT_OK);
    (void)CfVariantClear(&blue);
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", {{u"alice", {{u"color", {u"Blue"}}}}}));
}

// Start runs before the store is touched. That is the difference from a failing Load, which takes
// an existing context of the same name with it.
TEST_F(InitializeTest, StartThrowingFailsWithoutTouchingStoreOrFlag)
{
    for (const bool earlier_success : {false, true}) {
        SCOPED_TRACE(earlier_success ? "after a successful Initialize" : "on a fresh component");
        control().reset();
        auto component = support::create_component();
        if (earlier_success) {
            load_tree(kPlantUsers);
            ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
        }
        const int loads = static_cast<int>(control().calls_of(Call::Kind::load).size());
        // Set after the earlier success, so the exception hits the second plug-in and not the one
        // Plant1 already holds.
        control().script.start_throws = true;
        trace->clear();
        EXPECT_EQ(component->Initialize(Str(u"Plant1")), RESULT_FAIL);
        EXPECT_TRUE(traced_once_around(*trace, 2, "Can not initialize UserProfileDatasource, Exception: ",
                                       "scripted Start failure"));
        EXPECT_EQ(lines_with(*trace, 4, kCreated), 0u);
        EXPECT_EQ(static_cast<int>(control().calls_of(Call::Kind::load).size()), loads) << "nothing was loaded";
        EXPECT_EQ(control().live_instances.load(), earlier_success ? 1 : 0) << "the new plug-in was released";
        control().script.start_throws = false;
        if (earlier_success) {
            EXPECT_TRUE(flag_is_true(*component));
            // The earlier context, with its own plug-in, is untouched.
            EXPECT_TRUE(commits(*component, control(), u"PLANT1", u"Plant1", kPlantUsers));
            // Plug-ins are numbered from 1 again after each reset, so 1 is the plug-in of the
            // first Initialize and not the one whose Start threw.
            EXPECT_EQ(last_saving_instance(control()), 1);
        } else {
            EXPECT_TRUE(flag_is_false(*component));
            EXPECT_TRUE(context_absent(*component, *trace, u"Plant1"));
        }
    }
}

// Plant2 is the control: the failure must remove the context whose name was being loaded and leave
// its neighbour usable.
TEST_F(InitializeTest, LoadThrowingFailsAndTheReplacedContextIsGone)
{
    auto component = support::create_component();
    load_tree(kPlantUsers);
    ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
    ASSERT_EQ(component->Initialize(Str(u"Plant2")), RESULT_OK);
    control().script.load_throws = true;
    trace->clear();
    // Spelled differently from the first call, so the context that disappears is found by its
    // folded name.
    EXPECT_EQ(component->Initialize(Str(u"PLANT1")), RESULT_FAIL);
    EXPECT_TRUE(traced_once_around(*trace, 2, "LoadConfiguration failed, Exception: ", "scripted Load failure"));
    EXPECT_TRUE(traced_once(*trace, 4, kCreated));
    // Three plug-ins were created. Plant1's went with its context, the throwing one was released,
    // and Plant2's remains.
    EXPECT_EQ(control().live_instances.load(), 1) << "only Plant2's plug-in is still held";
    control().script.load_throws = false;
    EXPECT_TRUE(context_absent(*component, *trace, u"Plant1"));
    EXPECT_TRUE(flag_is_true(*component));
    EXPECT_TRUE(commits(*component, control(), u"Plant2", u"Plant2", kPlantUsers));
}

TEST_F(InitializeTest, PlugInCreationFailureStopsCommitButKeepsEarlierContexts)
{
    auto component = support::create_component();
    load_tree(kPlantUsers);
    ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);

    break_plugin_creation();
    // A new name, then one already in the store. The second must not remove Plant1, since creation
    // fails before the store is changed.
    for (const char16_t* failing : {u"Plant2", u"Plant1"}) {
        SCOPED_TRACE(support::utf8(failing));
        trace->clear();
        EXPECT_EQ(component->Initialize(Str(failing)), RESULT_FAIL);
        // The whole line is compared, so the blank after the error code belongs to the expected
        // text.
        EXPECT_TRUE(traced_once(*trace, 2, "Could not create AccessControlSource - Mandatory component, ErrCode 0x80000021 "));
        EXPECT_EQ(lines_with(*trace, 4, kCreated), 0u);
        EXPECT_EQ(control().live_instances.load(), 1);
    }
    EXPECT_TRUE(context_absent(*component, *trace, u"Plant2"));

    // Plant1 still reads and changes...
    cf::unique_variant value;
    EXPECT_EQ(component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"size"), value.get()), RESULT_OK);
    EXPECT_EQ(support::strings_of(*value.get()), std::vector<std::u16string>{u"L"});
    CfVariant green = support::string_variant(u"Green");
    EXPECT_EQ(component->Add(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &green), RESULT_OK);
    (void)CfVariantClear(&green);
    // ...but no context commits while the latest creation failed.
    EXPECT_TRUE(flag_is_false(*component));
    trace->clear();
    // flag_is_false used a name that is not in the store; this repeats the refusal for a context
    // that exists and has changes waiting.
    EXPECT_EQ(component->Commit(Str(u"Plant1")), RESULT_INVALID_ARG);
    EXPECT_TRUE(traced_once(*trace, 2, kNotInitialized));
    EXPECT_TRUE(control().calls_of(Call::Kind::save).empty());

    // The next creation that succeeds lifts the refusal; Plant1 commits to its own plug-in.
    support::use_scripted_source();
    // The flag belongs to the component and not to a context, so initialising Plant3 is enough to
    // let Plant1 commit again.
    ASSERT_EQ(component->Initialize(Str(u"Plant3")), RESULT_OK);
    Users expected = kPlantUsers;
    // Green was added while commits were refused. It must come out beside Blue and Red, so the
    // refusal lost no change.
    expected[u"alice"][u"color"].insert(u"Green");
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", expected));
    EXPECT_EQ(last_saving_instance(control()), 1);
}

TEST_F(InitializeTest, NamesReachTheDataSourceExactlyAsPassed)
{
    // Each name would expose one kind of tidying: case folding, trimming of blanks, narrowing to a
    // code page, or normalising, for which the fourth has a composed letter followed by a further
    // combining accent.
    const char16_t* const names[] = {u"Plant1", u"PLANT1", u" Plant 1 ", u"Werk Süd", u"Ωmega\u00e9\u0301", u"a"};
    for (const char16_t* name : names) {
        SCOPED_TRACE(support::utf8(name));
        control().reset();
        auto component = support::create_component();
        ASSERT_EQ(component->Initialize(Str(name)), RESULT_OK);
        const auto loads = control().calls_of(Call::Kind::load);
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads[0].name, name);
        // Checks the way out as well: Save has to receive the same spelling that Load did.
        EXPECT_TRUE(commits(*component, control(), name, name, {}));
    }
}

// One context per folded name: the later Initialize replaces the earlier one, the data source
// sees the later name, and only the later plug-in is still held.
TEST_F(InitializeTest, NamesThatFoldAlikeShareOneContext)
{
    struct Case {
        const char16_t* first;
        const char16_t* second;
        const char16_t* lookup;
    };
    // The lookup is a third spelling where the letters allow it, so the context must be found by
    // folding and not by matching one of the two names passed in.
    const Case cases[] = {
        {u"Plant1", u"PLANT1", u"plant1"},
        {u"ABC", u"abc", u"AbC"},
        {u"ÄRGER-Σ", u"ärger-σ", u"Ärger-Σ"},  // folded under the user-default locale (UTF-8)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(support::utf8(c.first) + " / " + support::utf8(c.second));
        control().reset();
        auto component = support::create_component();
        // The two trees share no user, so a merge of old and new profiles would fail the commit
        // below just as a missed replacement would.
        load_tree({{u"first", {{u"key", {u"1"}}}}});
        ASSERT_EQ(component->Initialize(Str(c.first)), RESULT_OK);
        load_tree({{u"second", {{u"key", {u"2"}}}}});
        ASSERT_EQ(component->Initialize(Str(c.second)), RESULT_OK);
        EXPECT_EQ(control().live_instances.load(), 1);
        EXPECT_TRUE(commits(*component, control(), c.lookup, c.second, {{u"second", {{u"key", {u"2"}}}}}));
        // Instance 2 belongs to the second Initialize; a 1 here would mean the new context had
        // kept the replaced plug-in.
        EXPECT_EQ(last_saving_instance(control()), 2);
    }
}

TEST_F(InitializeTest, DifferentNamesGetContextsWithPlugInsOfTheirOwn)
{
    auto component = support::create_component();
    load_tree({{u"a-user", {{u"key", {u"A"}}}}});
    ASSERT_EQ(component->Initialize(Str(u"A")), RESULT_OK);
    load_tree({{u"b-user", {{u"key", {u"B"}}}}});
    ASSERT_EQ(component->Initialize(Str(u"B")), RESULT_OK);
    EXPECT_EQ(control().live_instances.load(), 2);
    // Committed in the reverse order of creation, so a component that simply used its newest
    // plug-in would pass here but fail for A, which expects instance 1.
    EXPECT_TRUE(commits(*component, control(), u"b", u"B", {{u"b-user", {{u"key", {u"B"}}}}}));
    EXPECT_EQ(last_saving_instance(control()), 2);
    EXPECT_TRUE(commits(*component, control(), u"a", u"A", {{u"a-user", {{u"key", {u"A"}}}}}));
    EXPECT_EQ(last_saving_instance(control()), 1);
}

// Runs through the ways a plug-in can end: held, replaced, rejected after Load, and dropped after
// a throwing Start.
TEST_F(InitializeTest, EveryPlugInReferenceIsGivenBackWhenTheComponentDies)
{
    auto component = support::create_component();
    ASSERT_EQ(component->Initialize(Str(u"A")), RESULT_OK);
    ASSERT_EQ(component->Initialize(Str(u"B")), RESULT_OK);
    ASSERT_EQ(component->Initialize(Str(u"a")), RESULT_OK);  // replaces A
    control().script.load_result = RESULT_FAIL;
    control().script.load_shape = LoadShape::tree;
    ASSERT_EQ(component->Initialize(Str(u"C")), RESULT_FAIL);
    control().script.start_throws = true;
    ASSERT_EQ(component->Initialize(Str(u"D")), RESULT_FAIL);
    // A, B, a, C and D each created one. Of these five, B's and a's are still held: a replaced A,
    // C's Load failed and D's Start threw.
    EXPECT_EQ(control().created.load(), 5);
    EXPECT_EQ(control().live_instances.load(), 2);
    component.reset();
    EXPECT_EQ(control().live_instances.load(), 0);
}

// A failure code from Start is ignored and loading goes on as usual; it takes an exception from
// Start to stop Initialize.
TEST_F(InitializeTest, StartResultIsNotExamined)
{
    control().script.start_result = RESULT_FAIL;
    load_tree(kPlantUsers);
    auto component = support::create_component();
    trace->clear();
    EXPECT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
    EXPECT_TRUE(traced_once(*trace, 4, kCreated));
    EXPECT_EQ(control().calls_of(Call::Kind::start).size(), 1u);
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", kPlantUsers));
}

// Calls from several threads: each creates a plug-in of its own; for one name the last to
// swap its context in wins, and only its plug-in stays held.
TEST_F(InitializeTest, ConcurrentCallsEachCreateAPlugInAndOneContextRemainsPerName)
{
    constexpr int kThreads = 8;
    for (const bool same_name : {true, false}) {
        SCOPED_TRACE(same_name ? "one name in many spellings" : "a name per thread");
        control().reset();
        auto component = support::create_component();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index and the mode are captured by value because t changes while the threads
            // run. The component is captured by reference and outlives them, as they are joined
            // before it is reset.
            threads.emplace_back([&component, t, same_name] {
                // With one name, even threads use "Plant" and odd ones "PLANT", which fold alike.
                // Otherwise thread 0 gets "PlantA" and thread 7 "PlantH".
                const std::u16string name = same_name ? (t % 2 == 0 ? u"Plant" : u"PLANT") : u"Plant" + std::u16string(1, static_cast<char16_t>(u'A' + t));
                EXPECT_EQ(component->Initialize(Str(name)), RESULT_OK);
            });
        }
        // The counts below are final only after the join: until then a replaced context may still
        // hold its plug-in.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(control().created.load(), kThreads);
        EXPECT_EQ(control().live_instances.load(), same_name ? 1 : kThreads);
        if (same_name) {
            EXPECT_TRUE(context_present(*component, *trace, u"plant"));
        } else {
            for (int t = 0; t < kThreads; ++t) {
                // Lower-case spellings of the names the threads used, so "planta" has to find the
                // context entered as "PlantA".
                const std::u16string name = u"plant" + std::u16string(1, static_cast<char16_t>(u'a' + t));
                EXPECT_TRUE(context_present(*component, *trace, name.c_str()));
            }
        }
        component.reset();
        EXPECT_EQ(control().live_instances.load(), 0);
    }
}

// The old context, and with it its plug-in reference, stays while the new context loads and
// goes when the new one is swapped in: a Read meanwhile still finds the old one.
TEST_F(InitializeTest, ReplacedContextIsReleasedWhenTheNewOneIsSwappedIn)
{
    auto component = support::create_component();
    load_tree(kPlantUsers);
    ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
    ASSERT_EQ(control().live_instances.load(), 1);

    // Closed for the second spelling, and after the first Initialize, so just the replacing Load
    // is held up.
    control().load_gate.close(u"PLANT1");
    std::thread second([&] { EXPECT_EQ(component->Initialize(Str(u"PLANT1")), RESULT_OK); });
    // Waiting until one Load stands at the gate pins the moment: the new plug-in exists and its
    // context is not yet swapped in, so the count of 2 does not depend on timing.
    ASSERT_TRUE(control().load_gate.wait_for_waiting(1)) << "the second Load was reached";
    EXPECT_EQ(control().live_instances.load(), 2) << "the old plug-in is held while the new one loads";
    // This Read returns while the other thread is still inside Load, so the store cannot be locked
    // for the length of a Load.
    EXPECT_TRUE(context_present(*component, *trace, u"plant1"));
    control().load_gate.open();
    // Opening the gate just lets Load continue; the swap is certain to be over once the thread has
    // been joined.
    second.join();
    EXPECT_EQ(control().live_instances.load(), 1) << "only the new plug-in is held";
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"PLANT1", kPlantUsers));
}

}  // namespace
