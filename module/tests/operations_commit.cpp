// Commit: the whole context to the context's own data source, under the name Initialize was
// given; the data source's answer passed through; the component-wide data-source flag.
#include "platform/platform.h"
#include "module/tests/operations_support.h"

namespace operations {
namespace {

using scripted::Call;
using support::Str;

class CommitTest : public OperationTest {
protected:
    std::vector<Call> saves() { return control().calls_of(Call::Kind::save); }

    // The next Initialize cannot create its data source: no plug-in is registered under the key.
    void without_data_source()
    {
        cf::platform::set_environment("CF_PLUGIN_USERPROFILESOURCE", nullptr);
        registry_ = support::bin_dir() + "/no-such-registry.conf";
        cf::platform::set_environment("CF_PLUGIN_REGISTRY", registry_.c_str());
    }
    void with_data_source()
    {
        cf::platform::set_environment("CF_PLUGIN_REGISTRY", nullptr);
        support::use_scripted_source();
    }
    void TearDown() override
    {
        with_data_source();
        OperationTest::TearDown();
    }

private:
    std::string registry_;
};

TEST_F(CommitTest, SendsTheWholeContextUnderTheNameInitializeWasGiven)
{
    const scripted::Users loaded = {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {}}}}, {u"bob", {}}};
    const Component component = plant_with(loaded);
    for (const char16_t* name : {u"Plant1", u"PLANT1", u"plant1"}) {
        SCOPED_TRACE(support::utf8(name));
        const std::size_t before = saves().size();
        EXPECT_EQ(component->Commit(Str(name)), RESULT_OK);
        const auto calls = saves();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().name, u"Plant1");
        EXPECT_EQ(calls.back().tree, loaded) << describe(calls.back().tree);
        EXPECT_TRUE(calls.back().tree_well_formed);
    }
    EXPECT_TRUE(traced(*trace, {}));
}

TEST_F(CommitTest, ContextWithoutUsersIsSentAsAnEmptyRoot)
{
    const Component component = plant_with({});
    EXPECT_TRUE(store_is(component, {}));
    Value blue(Form::one_string, {u"Blue"});
    ASSERT_EQ(component->Add(Str(u"Plant1"), Str(u"alice"), Str(u"color"), blue.get()), RESULT_OK);
    ASSERT_EQ(component->RemoveUser(Str(u"Plant1"), Str(u"alice")), RESULT_OK);
    EXPECT_TRUE(store_is(component, {}));
}

// Every answer of Save is Commit's answer, failure or not, without a message; the profiles stay
// as they were and a second Commit sends them again.
TEST_F(CommitTest, PassesTheDataSourcesAnswerThrough)
{
    const scripted::Users loaded = {{u"alice", {{u"color", {u"Blue"}}}}};
    for (const CFRESULT answer : {RESULT_OK, static_cast<CFRESULT>(5), RESULT_FAIL, RESULT_NOT_FOUND}) {
        SCOPED_TRACE(answer);
        const Component component = plant_with(loaded);
        control().script.save_result = answer;
        const std::size_t before = saves().size();
        EXPECT_EQ(component->Commit(Str(u"Plant1")), answer);
        EXPECT_EQ(component->Commit(Str(u"Plant1")), answer);
        const auto calls = saves();
        ASSERT_EQ(calls.size(), before + 2);
        EXPECT_EQ(calls[before].tree, loaded);
        EXPECT_EQ(calls[before + 1].tree, loaded);
        EXPECT_TRUE(traced(*trace, {}));
        control().script.save_result = RESULT_OK;
        EXPECT_TRUE(store_is(component, loaded));
    }
}

// An exception from the data source's Save stops at Commit: RESULT_FAIL with the exception's
// description traced, Save not called again, the lock free, the profiles unchanged.
TEST_F(CommitTest, ExceptionFromSaveBecomesAFailure)
{
    const scripted::Users loaded = {{u"alice", {{u"color", {u"Blue"}}}}};
    const Component component = plant_with(loaded);
    control().script.save_throws = true;
    const std::size_t before = saves().size();
    EXPECT_EQ(component->Commit(Str(u"Plant1")), RESULT_FAIL);
    EXPECT_EQ(saves().size(), before + 1);
    const auto lines = component_lines(*trace);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2u);
    EXPECT_EQ(lines[0].message.rfind("CUserProfile::Commit failed, Exception: ", 0), 0u) << lines[0].message;
    EXPECT_NE(lines[0].message.find("scripted Save failure"), std::string::npos) << lines[0].message;
    EXPECT_TRUE(lock_is_free(component));
    control().script.save_throws = false;
    EXPECT_TRUE(store_is(component, loaded));
}

// Each context is written to the plug-in instance its own Initialize created.
TEST_F(CommitTest, EachContextGoesToItsOwnDataSource)
{
    const Component component = support::create_component();
    ASSERT_EQ(component->Initialize(Str(u"Alpha")), RESULT_OK);
    ASSERT_EQ(component->Initialize(Str(u"Beta")), RESULT_OK);
    const auto loads = control().calls_of(Call::Kind::load);
    ASSERT_EQ(loads.size(), 2u);
    struct Case {
        const char16_t* commit;
        std::u16string name;
        int instance;
    } const cases[] = {{u"BETA", u"Beta", loads[1].instance}, {u"alpha", u"Alpha", loads[0].instance}};
    for (const Case& c : cases) {
        SCOPED_TRACE(support::utf8(c.name));
        const std::size_t before = saves().size();
        EXPECT_EQ(component->Commit(Str(c.commit)), RESULT_OK);
        const auto calls = saves();
        ASSERT_EQ(calls.size(), before + 1) << "one Save, on one plug-in";
        EXPECT_EQ(calls.back().name, c.name);
        EXPECT_EQ(calls.back().instance, c.instance);
    }
}

// The flag is the component's: after an Initialize that could not create a data source, every
// context is refused, also those with a working data source of their own, until an Initialize
// creates one again.
TEST_F(CommitTest, FlagFollowsTheLatestDataSourceCreation)
{
    const Component component = support::create_component();
    ASSERT_EQ(component->Initialize(Str(u"Alpha")), RESULT_OK);
    ASSERT_EQ(component->Initialize(Str(u"Beta")), RESULT_OK);
    without_data_source();
    ASSERT_EQ(component->Initialize(Str(u"Gamma")), RESULT_FAIL);
    with_data_source();
    trace->clear();
    const std::size_t before = saves().size();
    for (const char16_t* name : {u"Alpha", u"Beta", u"Gamma"}) {
        SCOPED_TRACE(support::utf8(name));
        EXPECT_EQ(component->Commit(Str(name)), RESULT_INVALID_ARG);
    }
    EXPECT_TRUE(traced(*trace, std::vector<Line>(3, {2, "CUserProfile::Commit, UserProfileDatasource is not initilalized"})));
    EXPECT_EQ(saves().size(), before);
    EXPECT_TRUE(lock_is_free(component));

    ASSERT_EQ(component->Initialize(Str(u"Delta")), RESULT_OK);
    trace->clear();
    EXPECT_EQ(component->Commit(Str(u"Alpha")), RESULT_OK);
    EXPECT_EQ(component->Commit(Str(u"Gamma")), RESULT_NOT_FOUND) << "no context was entered for Gamma";
    EXPECT_TRUE(traced(*trace, {{2, "CUserProfile::Commit, Context Gamma not found"}}));
    const auto calls = saves();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().name, u"Alpha");
}

}  // namespace
}  // namespace operations
