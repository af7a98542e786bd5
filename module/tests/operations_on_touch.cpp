// InitializeOnTouch through a data source that hands over named users and takes change sets:
// the context is only opened, Read and ReadAll load the user they first name, any other operation loads
// the whole context first; the answers and trace lines are those of a context Initialize loaded.
// A data source without either interface gets the whole context at once.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "module/tests/operations_support.h"
#include "userprofile/on_touch.h"

namespace operations {
namespace {

using scripted::Call;
using support::Str;

const scripted::Users kStored = {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"10", u"9"}}}},
                                 {u"bob", {{u"lang", {u"de"}}}},
                                 {u"Carol", {{u"x", {u"1"}}}}};

class OnTouchTest : public OperationTest {
protected:
    // A new component with Plant1 initialised on touch; Plant1 stored as kStored.
    Component on_touch(bool offers_users, bool takes_changes)
    {
        control().reset();
        control().stored[u"Plant1"] = kStored;
        control().script.offers_rows = true;
        control().script.offers_users = offers_users;
        control().script.takes_changes = takes_changes;
        Component component = support::create_component();
        void* out = nullptr;
        EXPECT_EQ(component->QueryInterface(&IID_IUserProfileOnTouch, &out), RESULT_OK);
        const cf::com_ptr<IUserProfileOnTouch> lazy =
            cf::com_ptr<IUserProfileOnTouch>::attach(static_cast<IUserProfileOnTouch*>(out));
        if (lazy) {
            EXPECT_EQ(lazy->InitializeOnTouch(Str(u"Plant1")), RESULT_OK);
        }
        return component;
    }
    // Plant1 stored as kStored, initialised the published way.
    Component whole()
    {
        control().reset();
        control().stored[u"Plant1"] = kStored;
        control().script.offers_rows = true;
        control().script.takes_changes = true;
        return component_with(u"Plant1");
    }
    std::vector<std::vector<std::u16string>> users_asked()
    {
        std::vector<std::vector<std::u16string>> asked;
        for (const Call& call : control().calls_of(Call::Kind::load_users)) asked.push_back(call.users);
        return asked;
    }
};

struct ReadCase {
    const char16_t* user;
    const char16_t* key;
};
const ReadCase kReads[] = {
    {u"alice", u"color"}, {u"ALICE", u"size"}, {u"alice", u"none"}, {u"nobody", u"color"}, {u"nobody", u"x"},
    {u"carol", u"x"},     {u"Carol", u"x"},    {u"bob", u"lang"},
};

// What Read and ReadAll of kReads answer and trace.
struct Seen {
    std::vector<CFRESULT> results;
    std::vector<std::u16string> answers;  // a string's text, else the variant's type
    std::vector<Line> lines;
};
Seen read_all_cases(const Component& component, support::TraceCapture& trace)
{
    Seen seen;
    trace.clear();
    for (const ReadCase& c : kReads) {
        CfVariant answer;
        (void)CfVariantInit(&answer);
        seen.results.push_back(component->Read(Str(u"Plant1"), Str(c.user), Str(c.key), &answer));
        seen.answers.push_back(answer.vt == CF_VT_STRING ? std::u16string(answer.v.str) : std::u16string(1, answer.vt));
        (void)CfVariantClear(&answer);
        // ReadAll of the same user, its answer as its keys' count.
        CfVariant profile;
        (void)CfVariantInit(&profile);
        seen.results.push_back(component->ReadAll(Str(u"Plant1"), Str(c.user), &profile));
        seen.answers.push_back(std::u16string(1, profile.vt));
        (void)CfVariantClear(&profile);
    }
    seen.lines = component_lines(trace);
    return seen;
}

TEST_F(OnTouchTest, ReadsLoadEachUserOnceAndAnswerAsAWholeLoad)
{
    const Component published = whole();
    const Seen expected = read_all_cases(published, *trace);

    const Component lazy = on_touch(true, true);
    EXPECT_TRUE(control().calls_of(Call::Kind::load_rows).empty()) << "the context is only opened";
    EXPECT_TRUE(control().calls_of(Call::Kind::load).empty());
    const Seen seen = read_all_cases(lazy, *trace);
    EXPECT_EQ(seen.results, expected.results);
    EXPECT_EQ(seen.answers, expected.answers);
    EXPECT_EQ(seen.lines, expected.lines);
    // Opened with no names, then each folded name once, whether stored or not.
    const std::vector<std::vector<std::u16string>> asked = {{}, {u"alice"}, {u"nobody"}, {u"carol"}, {u"bob"}};
    EXPECT_EQ(users_asked(), asked);
    EXPECT_TRUE(control().calls_of(Call::Kind::load_rows).empty());

    CfVariant answer;
    (void)CfVariantInit(&answer);
    ASSERT_EQ(lazy->Read(Str(u"Plant1"), Str(u"alice"), Str(u"size"), &answer), RESULT_OK);
    EXPECT_TRUE(read_answer_is(answer, {u"10", u"9"}));
    (void)CfVariantClear(&answer);
    ASSERT_EQ(lazy->ReadAll(Str(u"Plant1"), Str(u"alice"), &answer), RESULT_OK);
    EXPECT_TRUE(profile_is(answer, kStored.at(u"alice")));
    (void)CfVariantClear(&answer);
    EXPECT_TRUE(lock_is_free(lazy));
}

TEST_F(OnTouchTest, AnyOtherOperationLoadsTheWholeContextFirst)
{
    const Component lazy = on_touch(true, true);
    CfVariant answer;
    (void)CfVariantInit(&answer);
    ASSERT_EQ(lazy->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &answer), RESULT_OK);
    (void)CfVariantClear(&answer);

    Value added(Form::one_string, {u"Red"});
    ASSERT_EQ(lazy->Add(Str(u"Plant1"), Str(u"bob"), Str(u"color"), added.get()), RESULT_OK);
    EXPECT_EQ(control().calls_of(Call::Kind::load_rows).size(), 1u);
    const std::size_t asked = users_asked().size();
    ASSERT_EQ(lazy->Read(Str(u"Plant1"), Str(u"Carol"), Str(u"x"), &answer), RESULT_NOT_FOUND);
    EXPECT_EQ(users_asked().size(), asked) << "a whole context loads no user again";

    // The commit writes change records of the one change only, and the context is the stored
    // one with that change.
    ASSERT_EQ(lazy->Commit(Str(u"Plant1")), RESULT_OK);
    const std::vector<Call> saves = control().calls_of(Call::Kind::save_changes);
    ASSERT_EQ(saves.size(), 1u);
    ASSERT_FALSE(saves[0].changes.empty());
    for (const scripted::Change& change : saves[0].changes) EXPECT_EQ(change.user, u"bob");
    EXPECT_TRUE(control().calls_of(Call::Kind::save).empty());
    scripted::Users expected = kStored;
    expected[u"bob"][u"color"] = {u"Red"};
    EXPECT_TRUE(control().stored[u"Plant1"] == expected) << describe(control().stored[u"Plant1"]);
}

TEST_F(OnTouchTest, ASourceWithoutUsersOrChangeSetsLoadsWhole)
{
    struct Case {
        const char* name;
        bool offers_users;
        bool takes_changes;
    };
    const Case cases[] = {{"no by-user interface", false, true}, {"no change sets", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Component lazy = on_touch(c.offers_users, c.takes_changes);
        EXPECT_EQ(control().calls_of(Call::Kind::load_rows).size(), 1u);
        EXPECT_TRUE(users_asked().empty());
        CfVariant answer;
        (void)CfVariantInit(&answer);
        EXPECT_EQ(lazy->Read(Str(u"Plant1"), Str(u"bob"), Str(u"lang"), &answer), RESULT_OK);
        (void)CfVariantClear(&answer);
        EXPECT_TRUE(users_asked().empty());
    }
}

TEST_F(OnTouchTest, AFailedUserLoadIsAnsweredAndTriedAgain)
{
    const Component lazy = on_touch(true, true);
    control().script.users_result = RESULT_FAIL;
    CfVariant answer;
    (void)CfVariantInit(&answer);
    EXPECT_EQ(lazy->Read(Str(u"Plant1"), Str(u"bob"), Str(u"lang"), &answer), RESULT_FAIL);
    EXPECT_EQ(answer.vt, CF_VT_EMPTY);
    control().script.users_result = RESULT_OK;
    EXPECT_EQ(lazy->Read(Str(u"Plant1"), Str(u"bob"), Str(u"lang"), &answer), RESULT_OK);
    EXPECT_TRUE(read_answer_is(answer, {u"de"}));
    (void)CfVariantClear(&answer);
    const std::vector<std::vector<std::u16string>> asked = {{}, {u"bob"}, {u"bob"}};
    EXPECT_EQ(users_asked(), asked);
}

TEST_F(OnTouchTest, AContextNotStoredIsEmptyAndLoadsNothingLater)
{
    control().reset();
    control().script.offers_rows = true;
    control().script.offers_users = true;
    control().script.takes_changes = true;
    const Component component = support::create_component();
    void* out = nullptr;
    ASSERT_EQ(component->QueryInterface(&IID_IUserProfileOnTouch, &out), RESULT_OK);
    const cf::com_ptr<IUserProfileOnTouch> lazy =
        cf::com_ptr<IUserProfileOnTouch>::attach(static_cast<IUserProfileOnTouch*>(out));
    EXPECT_EQ(lazy->InitializeOnTouch(Str(u"Plant9")), RESULT_OK);
    EXPECT_EQ(lazy->InitializeOnTouch(nullptr), RESULT_INVALID_ARG);
    CfVariant answer;
    (void)CfVariantInit(&answer);
    EXPECT_EQ(component->Read(Str(u"Plant9"), Str(u"bob"), Str(u"lang"), &answer), RESULT_NOT_FOUND);
    EXPECT_EQ(users_asked().size(), 1u) << "only the opening";
}

TEST_F(OnTouchTest, ReadsOnManyThreadsAndAChangeMeanwhileSeeOneContext)
{
    const Component lazy = on_touch(true, true);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const bool alice = (i + t) % 2 == 0;
                CfVariant answer;
                (void)CfVariantInit(&answer);
                const CFRESULT read = lazy->Read(Str(u"Plant1"), Str(alice ? u"alice" : u"bob"),
                                                 Str(alice ? u"color" : u"lang"), &answer);
                if (read != RESULT_OK || !read_answer_is(answer, {alice ? u"Blue" : u"de"})) ++wrong;
                (void)CfVariantClear(&answer);
            }
        });
    }
    // A change makes the context whole while the reads go on.
    Value added(Form::one_string, {u"Green"});
    EXPECT_EQ(lazy->Add(Str(u"Plant1"), Str(u"Carol"), Str(u"y"), added.get()), RESULT_OK);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    CfVariant answer;
    (void)CfVariantInit(&answer);
    EXPECT_EQ(lazy->Read(Str(u"Plant1"), Str(u"carol"), Str(u"y"), &answer), RESULT_OK);
    EXPECT_TRUE(read_answer_is(answer, {u"Green"}));
    (void)CfVariantClear(&answer);
}

}  // namespace
}  // namespace operations
