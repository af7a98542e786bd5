// InitializeOnTouch through a data source that hands over named users and takes change sets:
// the context is only opened, and every operation that names a user (Read, ReadAll and the
// changes) loads it the first time; a commit hands over the change set of the touched users,
// a refresh brings in only what touches them, and what needs every user (StartReplace) loads the
// whole context first, keeping the changes. The answers, trace lines and committed records are
// those of a context Initialize loaded. A data source without either interface gets the whole
// context at once.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "module/tests/operations_support.h"
#include "userprofile/on_touch.h"

namespace operations {
namespace {

using scripted::Call;
using support::Str;

// Carol is stored with a capital letter on purpose. The component asks for folded names, so a read
// of "Carol" looks for "carol" and answers RESULT_NOT_FOUND although the record is there. Tests
// that must see all three users take kPlain instead; changing the spelling here would change the
// expected answers of the read tests.
const scripted::Users kStored = {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"10", u"9"}}}},
                                 {u"bob", {{u"lang", {u"de"}}}},
                                 {u"Carol", {{u"x", {u"1"}}}}};
// Every name folded, so that every stored user is readable.
const scripted::Users kPlain = {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"10", u"9"}}}},
                                {u"bob", {{u"lang", {u"de"}}}},
                                {u"carol", {{u"x", {u"1"}}}}};

// What the scripted source answers besides the stored users.
struct Source {
    // The defaults describe a source that can be loaded user by user and takes change sets, the
    // pair a context needs to stay partial. A short initialiser such as Source{a, b} sets these
    // two and leaves the sync and whole flags false, so the order of the members matters to the
    // callers.
    bool offers_users = true;
    bool takes_changes = true;
    bool takes_sync = false;
    bool takes_whole = false;
};

class OnTouchTest : public OperationTest {
protected:
    // A new component with Plant1 initialised on touch; Plant1 stored as kStored.
    Component on_touch(bool offers_users, bool takes_changes)
    {
        // Both remaining flags stay false here, so a context made through this overload has a
        // source that offers neither a refresh nor a replacement.
        return on_touch(kStored, Source{offers_users, takes_changes});
    }
    Component on_touch(const scripted::Users& stored, const Source& source)
    {
        // The reset comes first because it would otherwise wipe the stored users and the script
        // set below. It also empties the call log, so the counts a test takes afterwards begin
        // with this component, even when the test ran a whole-load component before it.
        control().reset();
        control().stored[u"Plant1"] = stored;
        control().script.offers_rows = true;
        // The script is complete before InitializeOnTouch runs, since that call decides between
        // opening the context and loading it whole according to what the source offers.
        control().script.offers_users = source.offers_users;
        control().script.takes_changes = source.takes_changes;
        control().script.takes_sync = source.takes_sync;
        control().script.takes_whole = source.takes_whole;
        Component component = support::create_component();
        void* out = nullptr;
        // EXPECT is used rather than ASSERT because a gtest ASSERT can stand only in a function
        // returning void. A failed query is therefore reported and the function goes on, which is
        // why the pointer is tested before its use.
        EXPECT_EQ(component->QueryInterface(&IID_IUserProfileOnTouch, &out), RESULT_OK);
        // QueryInterface hands over a reference that the caller owns, so it is attached without
        // another AddRef. The interface pointer is released when this function returns; the
        // component stays alive through the returned Component.
        const cf::com_ptr<IUserProfileOnTouch> lazy =
            cf::com_ptr<IUserProfileOnTouch>::attach(static_cast<IUserProfileOnTouch*>(out));
        if (lazy) {
            EXPECT_EQ(lazy->InitializeOnTouch(Str(u"Plant1")), RESULT_OK);
        }
        return component;
    }
    // Plant1 stored as kStored, initialised the published way.
    Component whole() { return whole(kStored, Source{}); }
    // Builds the reference side of the comparisons: same stored users, same script, but loaded
    // through the ordinary Initialize. The offers_users member of `source` is not passed on here,
    // so a test cannot use it to change how this component loads.
    Component whole(const scripted::Users& stored, const Source& source)
    {
        control().reset();
        control().stored[u"Plant1"] = stored;
        control().script.offers_rows = true;
        control().script.takes_changes = source.takes_changes;
        control().script.takes_sync = source.takes_sync;
        control().script.takes_whole = source.takes_whole;
        return component_with(u"Plant1");
    }
    // Lists the names passed in each by-user load, in call order. The opening of a context appears
    // as an entry with no names, so a fresh partial context gives {{}} and a first read of alice
    // makes it {{}, {alice}}. An empty result means that the by-user interface was not used at
    // all.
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
// The order of the rows fixes the order of the first loads that the test expects: alice, nobody,
// carol, bob. The repeats are deliberate: "ALICE" after "alice" and "Carol" after "carol" fold to
// a name already asked for, and the second "nobody" checks that an absent user is remembered as
// well.
const ReadCase kReads[] = {
    {u"alice", u"color"}, {u"ALICE", u"size"}, {u"alice", u"none"}, {u"nobody", u"color"}, {u"nobody", u"x"},
    {u"carol", u"x"},     {u"Carol", u"x"},    {u"bob", u"lang"},
};

// What Read and ReadAll of kReads answer and trace.
struct Seen {
    // Two entries per row of kReads, Read first and ReadAll second, in this vector and in
    // `answers`, so an index that differs between two runs points to the same call in both.
    std::vector<CFRESULT> results;
    std::vector<std::u16string> answers;  // a string's text, else the variant's type
    std::vector<Line> lines;
};
Seen read_all_cases(const Component& component, support::TraceCapture& trace)
{
    Seen seen;
    // Drops what the initialisation traced. A whole load and an opening may trace differently, and
    // the comparison is about the reads alone.
    trace.clear();
    for (const ReadCase& c : kReads) {
        CfVariant answer;
        (void)CfVariantInit(&answer);
        seen.results.push_back(component->Read(Str(u"Plant1"), Str(c.user), Str(c.key), &answer));
        // The text is copied into the result before the variant is cleared. An answer that is not
        // a single string, such as the two values of alice's size, is recorded by its type alone,
        // so its contents need a check of their own elsewhere.
        seen.answers.push_back(answer.vt == CF_VT_STRING ? std::u16string(answer.v.str) : std::u16string(1, answer.vt));
        (void)CfVariantClear(&answer);
        // ReadAll of the same user, its answer as its keys' count.
        CfVariant profile;
        (void)CfVariantInit(&profile);
        seen.results.push_back(component->ReadAll(Str(u"Plant1"), Str(c.user), &profile));
        // Records the type of the profile and not what it holds; the caller compares the contents
        // of alice's profile separately with profile_is.
        seen.answers.push_back(std::u16string(1, profile.vt));
        (void)CfVariantClear(&profile);
    }
    seen.lines = component_lines(trace);
    return seen;
}

TEST_F(OnTouchTest, ReadsLoadEachUserOnceAndAnswerAsAWholeLoad)
{
    // The whole load runs to its end first because on_touch resets the scripted source, and with
    // it the call log and the stored users. The expected answers are already held in `expected` by
    // then.
    const Component published = whole();
    const Seen expected = read_all_cases(published, *trace);

    const Component lazy = on_touch(true, true);
    // Both kinds of whole load are checked, by rows and by tree, so a context that quietly loaded
    // everything at the start cannot pass as an opened one.
    EXPECT_TRUE(control().calls_of(Call::Kind::load_rows).empty()) << "the context is only opened";
    EXPECT_TRUE(control().calls_of(Call::Kind::load).empty());
    const Seen seen = read_all_cases(lazy, *trace);
    EXPECT_EQ(seen.results, expected.results);
    EXPECT_EQ(seen.answers, expected.answers);
    EXPECT_EQ(seen.lines, expected.lines);
    // Opened with no names, then each folded name once, whether stored or not.
    const std::vector<std::vector<std::u16string>> asked = {{}, {u"alice"}, {u"nobody"}, {u"carol"}, {u"bob"}};
    // The sixteen calls of read_all_cases lead to five entries. Read loads the user, and the
    // ReadAll after it, like later rows for the same folded name, is answered without asking
    // again, also for nobody and carol, which the source does not hold.
    EXPECT_EQ(users_asked(), asked);
    EXPECT_TRUE(control().calls_of(Call::Kind::load_rows).empty());

    CfVariant answer;
    (void)CfVariantInit(&answer);
    // Fills the gap left by the comparison above, which kept just the type of an array answer and
    // of a profile. The values are checked here against what was stored.
    ASSERT_EQ(lazy->Read(Str(u"Plant1"), Str(u"alice"), Str(u"size"), &answer), RESULT_OK);
    EXPECT_TRUE(read_answer_is(answer, {u"10", u"9"}));
    (void)CfVariantClear(&answer);
    ASSERT_EQ(lazy->ReadAll(Str(u"Plant1"), Str(u"alice"), &answer), RESULT_OK);
    EXPECT_TRUE(profile_is(answer, kStored.at(u"alice")));
    (void)CfVariantClear(&answer);
    EXPECT_TRUE(lock_is_free(lazy));
}

TEST_F(OnTouchTest, AChangeLoadsItsUserOnlyAndTheCommitWritesOnlyIt)
{
    const Component lazy = on_touch(true, true);
    CfVariant answer;
    (void)CfVariantInit(&answer);
    // Touches alice without changing her. The commit below must then leave her out, which shows
    // that a loaded user and a changed user are kept apart.
    ASSERT_EQ(lazy->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &answer), RESULT_OK);
    (void)CfVariantClear(&answer);

    Value added(Form::one_string, {u"Red"});
    ASSERT_EQ(lazy->Add(Str(u"Plant1"), Str(u"bob"), Str(u"color"), added.get()), RESULT_OK);
    EXPECT_TRUE(control().calls_of(Call::Kind::load_rows).empty());
    // "Carol" folds to "carol", which is not stored, so the answer is RESULT_NOT_FOUND. The name
    // is still asked for once and appears in the list below.
    ASSERT_EQ(lazy->Read(Str(u"Plant1"), Str(u"Carol"), Str(u"x"), &answer), RESULT_NOT_FOUND);
    const std::vector<std::vector<std::u16string>> asked = {{}, {u"alice"}, {u"bob"}, {u"carol"}};
    EXPECT_EQ(users_asked(), asked);

    // The commit writes change records of the one change only, and the context is the stored
    // one with that change.
    ASSERT_EQ(lazy->Commit(Str(u"Plant1")), RESULT_OK);
    const std::vector<Call> saves = control().calls_of(Call::Kind::save_changes);
    ASSERT_EQ(saves.size(), 1u);
    // Without this check the loop below would pass on an empty change set and prove nothing.
    ASSERT_FALSE(saves[0].changes.empty());
    for (const scripted::Change& change : saves[0].changes) EXPECT_EQ(change.user, u"bob");
    EXPECT_TRUE(control().calls_of(Call::Kind::save).empty());
    // The expectation is the stored tree with one key more: bob gets color {Red} and keeps lang
    // {de}, while alice and the capitalised Carol stay as they were. A commit that wrote the
    // folded view of the context back whole could not give this result.
    scripted::Users expected = kStored;
    expected[u"bob"][u"color"] = {u"Red"};
    EXPECT_TRUE(control().stored[u"Plant1"] == expected) << describe(control().stored[u"Plant1"]);
    EXPECT_TRUE(control().calls_of(Call::Kind::load_rows).empty());
    EXPECT_TRUE(lock_is_free(lazy));
}

TEST_F(OnTouchTest, ASourceWithoutUsersOrChangeSetsLoadsWhole)
{
    struct Case {
        const char* name;
        bool offers_users;
        bool takes_changes;
    };
    // Each row takes away one of the two abilities and leaves the other, which shows that both are
    // needed for a partial context and that one alone falls back to the whole load.
    const Case cases[] = {{"no by-user interface", false, true}, {"no change sets", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Component lazy = on_touch(c.offers_users, c.takes_changes);
        // The single row load happened inside InitializeOnTouch, before any read. The read of bob
        // is then answered from it, and the second check of users_asked confirms that the read did
        // not turn to the by-user interface.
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
    // Set after on_touch, so the opening succeeds and the failure meets the first load of a user.
    // The source's own result has to come back from Read, with the answer left empty.
    control().script.users_result = RESULT_FAIL;
    CfVariant answer;
    (void)CfVariantInit(&answer);
    EXPECT_EQ(lazy->Read(Str(u"Plant1"), Str(u"bob"), Str(u"lang"), &answer), RESULT_FAIL);
    EXPECT_EQ(answer.vt, CF_VT_EMPTY);
    control().script.users_result = RESULT_OK;
    EXPECT_EQ(lazy->Read(Str(u"Plant1"), Str(u"bob"), Str(u"lang"), &answer), RESULT_OK);
    EXPECT_TRUE(read_answer_is(answer, {u"de"}));
    (void)CfVariantClear(&answer);
    // Bob appears twice: a failed load must not mark the user as touched. If it did, the second
    // Read would take him for absent and answer RESULT_NOT_FOUND instead of the stored value.
    const std::vector<std::vector<std::u16string>> asked = {{}, {u"bob"}, {u"bob"}};
    EXPECT_EQ(users_asked(), asked);
}

TEST_F(OnTouchTest, AContextNotStoredIsEmptyAndLoadsNothingLater)
{
    // The setup is written out because on_touch stores and opens Plant1, while this case needs a
    // context name for which the source holds nothing.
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
    // A null name is refused before it reaches the source; the count at the end of the test, still
    // one, includes this call.
    EXPECT_EQ(lazy->InitializeOnTouch(nullptr), RESULT_INVALID_ARG);
    CfVariant answer;
    (void)CfVariantInit(&answer);
    // The context exists but is empty, so the user is missing and the source is not asked for bob.
    // Compare a stored context, where an absent user costs one by-user load.
    EXPECT_EQ(component->Read(Str(u"Plant9"), Str(u"bob"), Str(u"lang"), &answer), RESULT_NOT_FOUND);
    EXPECT_EQ(users_asked().size(), 1u) << "only the opening";
}

TEST_F(OnTouchTest, ReadsOnManyThreadsAndAChangeMeanwhileSeeOneContext)
{
    const Component lazy = on_touch(true, true);
    // Atomic because four reader threads may increment it at once. The readers count mismatches
    // instead of reporting them, and the main thread checks the total after the joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, since the loop variable changes while the
        // threads start; the rest is captured by reference and outlives the threads, which are
        // joined below.
        readers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Even and odd threads begin with different users: at i = 0, threads 0 and 2 read
                // alice while 1 and 3 read bob. The first load of each user is thus open to a race
                // between two threads, and later rounds alternate between the two users.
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
    // A change loads its user while the reads go on.
    Value added(Form::one_string, {u"Green"});
    // EXPECT and not ASSERT: an early return here would destroy threads that are still joinable,
    // which ends the process. The name folds to carol, a user not stored, so this change creates
    // her while the readers work on the others.
    EXPECT_EQ(lazy->Add(Str(u"Plant1"), Str(u"Carol"), Str(u"y"), added.get()), RESULT_OK);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    CfVariant answer;
    (void)CfVariantInit(&answer);
    EXPECT_EQ(lazy->Read(Str(u"Plant1"), Str(u"carol"), Str(u"y"), &answer), RESULT_OK);
    EXPECT_TRUE(read_answer_is(answer, {u"Green"}));
    (void)CfVariantClear(&answer);
}

// One call of a change case; `texts` in `form` is the value of Add, Update and Remove.
struct Step {
    // Aggregate with defaults, so operations that take no value or no key can be written with the
    // operation and the user alone, as in {Op::remove_user, u"BOB"}.
    Op op;
    const char16_t* user;
    const char16_t* key = u"";
    Form form = Form::empty;
    std::vector<std::u16string> texts = {};
};

// What a run of steps did: each step's answer, the component's trace lines, the records of the
// commit that followed and the store after it.
struct Effect {
    // One entry longer than the list of steps: the last result is that of the commit which
    // effect_of adds.
    std::vector<CFRESULT> results;
    std::vector<Line> lines;
    std::vector<scripted::Change> committed;
    scripted::Users stored;
};

CFRESULT run_step(const Component& component, const Step& step)
{
    // Kept in a local so that the variant it lends through get() lives until the call has
    // returned.
    Value value(step.form, step.texts);
    CfVariant output;
    (void)CfVariantInit(&output);
    // The last argument of run serves both directions. Reads get an empty variant to fill, changes
    // get the value. What a read returned is dropped here, since the steps are compared by their
    // result codes.
    const bool outputs = step.op == Op::read || step.op == Op::read_all;
    const CFRESULT result =
        run(component, step.op, Str(u"Plant1"), Str(step.user), Str(step.key), outputs ? &output : value.get());
    (void)CfVariantClear(&output);
    return result;
}


// Every user the tests name, as ReadAll answers it (absent users left out).
scripted::Users visible(const Component& component)
{
    // The qualified name is needed because this one-argument function hides the outer one from
    // ordinary lookup. On a partial context the call has an effect of its own: it touches all five
    // users, so a test that counts by-user loads must take its count before calling it.
    return operations::visible(component, {u"alice", u"bob", u"carol", u"dave", u"erin"});
}

// Gives the spelling the source is expected to be asked for, "ALICE" becoming "alice". It maps A
// to Z and leaves other characters alone, which is enough for the names used in these tests.
std::u16string folded(const char16_t* name)
{
    std::u16string out(name);
    for (char16_t& unit : out)
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    return out;
}

// A failed query is reported and gives back a null pointer. When the result is used directly, as
// in replace_of(c)->StartReplace(...), the temporary holds its reference until the end of the full
// expression.
cf::com_ptr<VizAru::IUserProfileReplace> replace_of(const Component& component)
{
    cf::com_ptr<VizAru::IUserProfileReplace> replace;
    EXPECT_EQ(component->QueryInterface(&IID_IUserProfileReplace, replace.put_void()), RESULT_OK);
    return replace;
}

class OnTouchChangeTest : public OnTouchTest {
protected:
    // Runs the steps and one commit, then collects what they left. Trace lines from before the
    // steps are dropped, and those of the commit are included. The change records are those of the
    // latest Save of a change set; if there was none, `committed` stays empty, so a whole load and
    // a partial one can also agree on writing nothing.
    Effect effect_of(const Component& component, const std::vector<Step>& steps)
    {
        Effect effect;
        trace->clear();
        for (const Step& step : steps) effect.results.push_back(run_step(component, step));
        effect.results.push_back(component->Commit(Str(u"Plant1")));
        effect.lines = component_lines(*trace);
        const std::vector<Call> saves = control().calls_of(Call::Kind::save_changes);
        if (!saves.empty()) effect.committed = saves.back().changes;
        effect.stored = control().stored[u"Plant1"];
        return effect;
    }
};

struct ChangeCase {
    const char* name;
    std::vector<Step> steps;
};
// The same steps run on a whole load and on a partial context, so the rows carry no expected
// results. They include refused values, absent keys and absent users, because those have to trace
// and answer alike too. The last row removes alice and adds her again as "Alice" within one
// commit, which depends on the order of the steps being kept in the records.
const ChangeCase kChanges[] = {
    {"Add to a stored key", {{Op::add, u"alice", u"color", Form::one_string, {u"Green"}}}},
    {"Add in another letter case", {{Op::add, u"ALICE", u"Size", Form::array, {u"8", u"9"}}}},
    {"Add of a user not stored", {{Op::add, u"dave", u"k", Form::one_string, {u"v"}}}},
    {"Add to a user stored in another case only", {{Op::add, u"carol", u"x", Form::one_string, {u"2"}}}},
    {"Add of a refused value", {{Op::add, u"alice", u"color", Form::integer}}},
    {"Update of a stored key", {{Op::update, u"alice", u"size", Form::one_string, {u"7"}}}},
    {"Update of a key not there", {{Op::update, u"alice", u"none", Form::one_string, {u"1"}}}},
    {"Update of a user not stored", {{Op::update, u"nobody", u"color", Form::one_string, {u"x"}}}},
    {"Update with a refused value", {{Op::update, u"alice", u"color", Form::integer}}},
    {"Remove of one value", {{Op::remove, u"alice", u"size", Form::one_string, {u"9"}}}},
    {"Remove of the last value keeps the key", {{Op::remove, u"bob", u"lang", Form::one_string, {u"de"}}}},
    {"Remove of a value not there", {{Op::remove, u"alice", u"color", Form::one_string, {u"Red"}}}},
    {"Remove of an array takes the emptied key and user", {{Op::remove, u"bob", u"lang", Form::array, {u"de"}}}},
    {"Remove of a refused value", {{Op::remove, u"alice", u"color", Form::integer}}},
    {"Remove from a user not stored", {{Op::remove, u"nobody", u"color", Form::one_string, {u"x"}}}},
    {"RemoveKey", {{Op::remove_key, u"alice", u"color"}}},
    {"RemoveKey of the last key takes the user", {{Op::remove_key, u"bob", u"lang"}}},
    {"RemoveKey of what is not there", {{Op::remove_key, u"alice", u"none"}, {Op::remove_key, u"nobody", u"x"}}},
    {"RemoveUser", {{Op::remove_user, u"BOB"}}},
    {"RemoveUser of a user not stored", {{Op::remove_user, u"nobody"}}},
    {"a change after a read of the user",
     {{Op::read, u"alice", u"color"}, {Op::add, u"alice", u"color", Form::one_string, {u"Red"}}}},
    {"several changes of several users",
     {{Op::add, u"alice", u"color", Form::one_string, {u"Red"}},
      {Op::remove_key, u"bob", u"lang"},
      {Op::add, u"bob", u"lang", Form::array, {u"en", u"fr"}},
      {Op::update, u"alice", u"size", Form::one_string, {u"1"}},
      {Op::remove_user, u"alice"},
      {Op::add, u"Alice", u"new", Form::one_string, {u"n"}},
      {Op::read_all, u"alice"}}},
};

TEST_F(OnTouchChangeTest, EachChangeLoadsItsUserOnlyAndDoesWhatItDoesOnAWholeLoad)
{
    for (const ChangeCase& c : kChanges) {
        SCOPED_TRACE(c.name);
        const Component published = whole();
        const std::vector<Step>& steps = c.steps;
        // Taken in full before on_touch resets the source. Effect holds copies, so the stored
        // users and records of the first run survive the second.
        const Effect expected = effect_of(published, steps);

        const Component lazy = on_touch(true, true);
        const Effect seen = effect_of(lazy, steps);
        EXPECT_EQ(seen.results, expected.results);
        EXPECT_EQ(seen.lines, expected.lines);
        EXPECT_EQ(seen.committed, expected.committed);
        EXPECT_TRUE(seen.stored == expected.stored) << describe(seen.stored) << " against " << describe(expected.stored);
        // Opened, then each user named, once, folded; nothing whole.
        std::vector<std::vector<std::u16string>> asked = {{}};
        // Builds the expected loads from the steps themselves. For the last row the result is {},
        // {alice}, {bob}: "Alice" folds to a name already listed. A step with a refused value or a
        // missing user counts as well, since the user is loaded before the change is judged.
        for (const Step& step : steps) {
            const std::vector<std::u16string> named = {folded(step.user)};
            if (std::find(asked.begin(), asked.end(), named) == asked.end()) asked.push_back(named);
        }
        EXPECT_EQ(users_asked(), asked);
        EXPECT_TRUE(control().calls_of(Call::Kind::load_rows).empty());
        EXPECT_TRUE(control().calls_of(Call::Kind::save).empty());
        EXPECT_TRUE(lock_is_free(lazy));
    }
}

// A commit writes the records of the touched users only: what another station committed to
// other users, and to other keys of a touched user, stays as stored.
TEST_F(OnTouchChangeTest, ACommitWritesTheTouchedUsersOnlyAndKeepsOtherStationsCommits)
{
    // Uses the folded users so that carol can be read at the end; under kStored she would not be
    // found.
    const Component lazy = on_touch(kPlain, Source{});
    ASSERT_EQ(run_step(lazy, {Op::add, u"alice", u"color", Form::one_string, {u"Green"}}), RESULT_OK);
    ASSERT_EQ(run_step(lazy, {Op::remove_key, u"bob", u"lang"}), RESULT_OK);
    // Another station's commit after the users were loaded.
    scripted::Users& stored = control().stored[u"Plant1"];
    // Alice was loaded with size {10, 9}. Writing her whole profile back would undo this change,
    // so the size {1} expected below shows that the commit carries keys and not whole users.
    stored[u"alice"][u"size"] = {u"1"};
    stored[u"carol"][u"x"].insert(u"2");
    stored[u"dave"] = {{u"k", {u"v"}}};
    ASSERT_EQ(lazy->Commit(Str(u"Plant1")), RESULT_OK);
    const std::vector<Call> saves = control().calls_of(Call::Kind::save_changes);
    ASSERT_EQ(saves.size(), 1u);
    for (const scripted::Change& change : saves[0].changes)
        EXPECT_TRUE(change.user == u"alice" || change.user == u"bob") << support::utf8(change.user);
    // Bob is gone because lang was his last key, and its removal takes the user with it. Alice has
    // the colour added here beside the size written there, and carol and dave stand as the other
    // station left them.
    const scripted::Users expected = {{u"alice", {{u"color", {u"Blue", u"Green"}}, {u"size", {u"1"}}}},
                                      {u"carol", {{u"x", {u"1", u"2"}}}},
                                      {u"dave", {{u"k", {u"v"}}}}};
    EXPECT_TRUE(control().stored[u"Plant1"] == expected) << describe(control().stored[u"Plant1"]);
    // A user touched first now loads as stored now.
    CfVariant answer;
    (void)CfVariantInit(&answer);
    // Carol was not touched before the commit, so this is her first load and it brings the value 2
    // added in the meantime.
    ASSERT_EQ(lazy->Read(Str(u"Plant1"), Str(u"carol"), Str(u"x"), &answer), RESULT_OK);
    EXPECT_TRUE(read_answer_is(answer, {u"1", u"2"}));
    (void)CfVariantClear(&answer);
    EXPECT_TRUE(control().calls_of(Call::Kind::load_rows).empty());
    EXPECT_TRUE(control().calls_of(Call::Kind::save).empty());
}

// What a case does here before the whole context loads or a refresh, and what another station
// commits meanwhile.
struct Interleaving {
    const char* name;
    std::function<void(const Component&)> ours;
    std::function<void(scripted::Users&)> theirs;
    // Read by the refresh test alone; there it selects between an answer with the changed users
    // and one with all users. The other test leaves it false.
    bool whole_answer = false;  // for a refresh
};

void add_one(const Component& component, const char16_t* user, const char16_t* key, const char16_t* text)
{
    EXPECT_EQ(run_step(component, {Op::add, user, key, Form::one_string, {text}}), RESULT_OK);
}

// A partial context made whole keeps what changed here: each touched user is the stored one with
// these changes on top, the others as stored; a commit then writes what it writes on a whole load.
// Made whole by StartReplace, which this source then refuses: the context stays as made whole.
TEST_F(OnTouchChangeTest, MadeWholeAContextKeepsItsChangesOnTopOfTheLoad)
{
    // The rows pair a change made here with one made by another station, on the same key, on the
    // same user or on different users. Two rows only read: a user merely looked at must take the
    // stored state, also when the read had found nothing.
    const Interleaving cases[] = {
        {"a value added here, another there",
         [](const Component& c) { add_one(c, u"alice", u"color", u"Green"); },
         [](scripted::Users& s) { s[u"alice"][u"color"].insert(u"Pink"); }},
        {"a key removed here, added to there",
         [](const Component& c) { EXPECT_EQ(run_step(c, {Op::remove_key, u"alice", u"size"}), RESULT_OK); },
         [](scripted::Users& s) { s[u"alice"][u"size"].insert(u"8"); }},
        {"a key set here, removed there",
         [](const Component& c) {
             EXPECT_EQ(run_step(c, {Op::update, u"alice", u"color", Form::one_string, {u"Green"}}), RESULT_OK);
         },
         [](scripted::Users& s) { s[u"alice"].erase(u"color"); }},
        {"a user removed here, changed there",
         [](const Component& c) { EXPECT_EQ(run_step(c, {Op::remove_user, u"bob"}), RESULT_OK); },
         [](scripted::Users& s) { s[u"bob"][u"lang"].insert(u"fr"); }},
        {"a user made here and there",
         [](const Component& c) { add_one(c, u"dave", u"k", u"v"); },
         [](scripted::Users& s) { s[u"dave"] = {{u"k", {u"w"}}, {u"m", {u"1"}}}; }},
        {"a user read here, changed there",
         [](const Component& c) { EXPECT_EQ(run_step(c, {Op::read, u"alice", u"color"}), RESULT_OK); },
         [](scripted::Users& s) { s[u"alice"][u"color"].insert(u"Pink"); }},
        {"a user read as absent here, made there",
         [](const Component& c) { EXPECT_EQ(run_step(c, {Op::read, u"erin", u"k"}), RESULT_NOT_FOUND); },
         [](scripted::Users& s) { s[u"erin"] = {{u"k", {u"e"}}}; }},
        {"untouched users changed there",
         [](const Component& c) { add_one(c, u"alice", u"color", u"Green"); },
         [](scripted::Users& s) {
             s[u"bob"][u"lang"] = {u"fr"};
             s.erase(u"carol");
             s[u"erin"] = {{u"k", {u"e"}}};
         }},
        {"a failed commit's changes and newer ones",
         [](const Component& c) {
             add_one(c, u"alice", u"color", u"Green");
             // The failed commit must leave its changes pending, so the value Green has to survive
             // both the failure and the later whole load. The result is set back before the lambda
             // ends, or the commit that the test makes afterwards would fail too.
             support::scripted_control().script.save_result = RESULT_FAIL;
             EXPECT_EQ(c->Commit(Str(u"Plant1")), RESULT_FAIL);
             support::scripted_control().script.save_result = RESULT_OK;
             add_one(c, u"bob", u"lang", u"en");
         },
         [](scripted::Users& s) { s[u"alice"][u"color"].insert(u"Pink"); }},
    };
    for (const Interleaving& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected state is worked out by the component itself: a whole load, the same two
        // sets of changes and a commit. What the store holds then is compared with both what the
        // partial context shows and what it commits.
        const Component published = whole(kPlain, Source{});
        c.ours(published);
        c.theirs(control().stored[u"Plant1"]);
        ASSERT_EQ(published->Commit(Str(u"Plant1")), RESULT_OK);
        const scripted::Users expected = control().stored[u"Plant1"];

        const Component lazy = on_touch(kPlain, Source{});
        c.ours(lazy);
        c.theirs(control().stored[u"Plant1"]);
        // The source takes no clearing record, so the replacement is refused, but only after the
        // context has been made whole. The single row load checked next shows that the refusal did
        // not come before the load.
        EXPECT_EQ(replace_of(lazy)->StartReplace(Str(u"Plant1")), RESULT_NO_INTERFACE);
        EXPECT_EQ(control().calls_of(Call::Kind::load_rows).size(), 1u);
        // Counted before `visible` reads all five users. An unchanged count afterwards shows that
        // the context is really whole: even dave and erin, when absent, are no longer asked for.
        const std::size_t asked = users_asked().size();
        const scripted::Users shown = visible(lazy);
        EXPECT_EQ(users_asked().size(), asked) << "a whole context loads no user again";
        ASSERT_EQ(lazy->Commit(Str(u"Plant1")), RESULT_OK);
        EXPECT_TRUE(control().stored[u"Plant1"] == expected)
            << describe(control().stored[u"Plant1"]) << " against " << describe(expected);
        // Compared with the store of the first run and not with what that component showed,
        // because a component loaded earlier does not know the other station's changes, whereas
        // this one loaded after them.
        EXPECT_TRUE(shown == expected) << "shown before the commit: " << describe(shown);
        EXPECT_TRUE(lock_is_free(lazy));
    }
}

// StartReplace of a source that takes the clearing record: the replacement commit is the one of a
// whole load, this host's earlier changes gone with everything else; a failed whole load leaves the
// context partial with its changes.
TEST_F(OnTouchChangeTest, StartReplaceOfAPartialContextReplacesAsOnAWholeLoad)
{
    // The members in order: by-user loads, change sets, no refresh, and the clearing record that
    // StartReplace needs.
    const Source replacing{true, true, false, true};
    const std::vector<Step> steps = {{Op::add, u"alice", u"color", Form::one_string, {u"Green"}}};
    const std::vector<Step> filled = {{Op::add, u"erin", u"k", Form::one_string, {u"e"}}};
    const Component published = whole(kPlain, replacing);
    for (const Step& step : steps) ASSERT_EQ(run_step(published, step), RESULT_OK);
    // Green, added just before, is dropped by this call along with the stored users; the commit in
    // effect_of then holds what was filled in afterwards.
    ASSERT_EQ(replace_of(published)->StartReplace(Str(u"Plant1")), RESULT_OK);
    const Effect expected = effect_of(published, filled);

    const Component lazy = on_touch(kPlain, replacing);
    for (const Step& step : steps) ASSERT_EQ(run_step(lazy, step), RESULT_OK);
    // Makes the row load fail part of the way, after some rows have been delivered. Those rows
    // must not remain in the context, and the change made here must not be lost. Setting -1 lets
    // the next attempt through.
    control().script.rows_fail_after = 2;
    EXPECT_EQ(replace_of(lazy)->StartReplace(Str(u"Plant1")), RESULT_FAIL);
    control().script.rows_fail_after = -1;
    CfVariant answer;
    (void)CfVariantInit(&answer);
    ASSERT_EQ(lazy->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &answer), RESULT_OK);
    // Blue comes from alice's own load and Green from the change, so the failed attempt neither
    // dropped the pending change nor replaced the profile it was made on.
    EXPECT_TRUE(read_answer_is(answer, {u"Blue", u"Green"})) << "the change is kept";
    (void)CfVariantClear(&answer);
    ASSERT_EQ(replace_of(lazy)->StartReplace(Str(u"Plant1")), RESULT_OK);
    const Effect seen = effect_of(lazy, filled);
    EXPECT_EQ(seen.results, expected.results);
    EXPECT_EQ(seen.committed, expected.committed);
    EXPECT_TRUE(seen.stored == expected.stored) << describe(seen.stored);
    // Bob is among the users stored at the start. A context that still counted as partial would
    // take him for untouched and ask the source; after a replacement, absent means absent.
    EXPECT_EQ(run_step(lazy, {Op::read, u"bob", u"lang"}), RESULT_NOT_FOUND) << "replaced: no user loads";
}

// A refresh of a partial context brings in what touches its touched users, each the stored
// profile with this host's changes on top; untouched users load as stored when first touched.
// What the host then sees and commits is what it sees and commits after a refresh of a whole load.
TEST_F(OnTouchChangeTest, ARefreshBringsInTheTouchedUsersAndLeavesTheOthersToLoad)
{
    // The first five rows have the source answer with differences, the last three with all users.
    // In the second kind a removed user is not named; the absence from the answer has to be
    // enough, as in the last row, where bob was changed here and is gone there.
    const Interleaving cases[] = {
        {"a touched user changed there",
         [](const Component& c) { add_one(c, u"alice", u"color", u"Green"); },
         [](scripted::Users& s) { s[u"alice"][u"color"].insert(u"Pink"); }},
        {"an untouched user changed there",
         [](const Component& c) { add_one(c, u"alice", u"color", u"Green"); },
         [](scripted::Users& s) { s[u"bob"][u"lang"] = {u"fr"}; }},
        {"a touched user removed there",
         [](const Component& c) { add_one(c, u"alice", u"tag", u"t"); },
         [](scripted::Users& s) { s.erase(u"alice"); }},
        {"an untouched user removed there",
         [](const Component& c) { EXPECT_EQ(run_step(c, {Op::read, u"alice", u"color"}), RESULT_OK); },
         [](scripted::Users& s) { s.erase(u"bob"); }},
        {"a user removed here, changed there",
         [](const Component& c) { EXPECT_EQ(run_step(c, {Op::remove_user, u"bob"}), RESULT_OK); },
         [](scripted::Users& s) { s[u"bob"][u"lang"].insert(u"fr"); }},
        {"a whole answer",
         [](const Component& c) {
             add_one(c, u"alice", u"color", u"Green");
             EXPECT_EQ(run_step(c, {Op::remove_user, u"carol"}), RESULT_OK);
         },
         [](scripted::Users& s) {
             s[u"alice"][u"size"] = {u"1"};
             s.erase(u"bob");
             s[u"erin"] = {{u"k", {u"e"}}};
         },
         true},
        {"a whole answer holding a user read as absent",
         [](const Component& c) {
             // Dave has been asked for and found absent, so he counts as touched. The whole answer
             // now holds him and has to bring him in, since no later read would load him.
             EXPECT_EQ(run_step(c, {Op::read, u"dave", u"k"}), RESULT_NOT_FOUND);
             add_one(c, u"alice", u"color", u"Green");
         },
         [](scripted::Users& s) { s[u"dave"] = {{u"k", {u"d"}}}; }, true},
        {"a whole answer without a touched user",
         [](const Component& c) { add_one(c, u"bob", u"lang", u"en"); },
         [](scripted::Users& s) { s.erase(u"bob"); }, true},
    };
    const Source synced{true, true, true, false};
    for (const Interleaving& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the case on `component`: what it then shows, and the store after its commit.
        const auto outcome = [&](const Component& component, scripted::Users& shown, scripted::Users& stored) {
            c.ours(component);
            // A copy, taken before the other station's changes, because the answer of the refresh
            // is worked out from the difference. `after` below is a reference to the live store.
            const scripted::Users before = control().stored[u"Plant1"];
            c.theirs(control().stored[u"Plant1"]);
            const scripted::Users& after = control().stored[u"Plant1"];
            // The answer a data source gives: the users changed since, or all of them.
            control().script.read_users.clear();
            control().script.read_removed.clear();
            // Puts a user into the answer if he is new or differs, or if all are wanted. For "an
            // untouched user changed there" that is bob alone; for "a touched user removed there"
            // nothing is entered here and alice goes into read_removed in the next loop.
            for (const auto& [user, keys] : after)
                if (c.whole_answer || before.count(user) == 0 || before.at(user) != keys)
                    control().script.read_users[user] = keys;
            for (const auto& [user, keys] : before)
                if (after.count(user) == 0 && !c.whole_answer) control().script.read_removed.push_back(user);
            control().script.read_whole = c.whole_answer;
            control().script.read_revision = 7;
            cf::com_ptr<VizAru::IUserProfileSync> sync;
            ASSERT_EQ(component->QueryInterface(&IID_IUserProfileSync, sync.put_void()), RESULT_OK);
            ASSERT_EQ(sync->Refresh(Str(u"Plant1")), RESULT_OK);
            // Committed after the refresh: only a user that loads later shows it.
            control().stored[u"Plant1"][u"erin"][u"late"] = {u"l"};
            // Copied before `visible` touches the remaining users. A whole context has no by-user
            // calls, so this is empty and the block below is skipped; a partial one has at least
            // the entry of its opening.
            const std::vector<std::vector<std::u16string>> touched = users_asked();
            shown = visible(component);
            if (!touched.empty()) {
                // Each user not touched before loads now: the refresh entered none of them.
                std::vector<std::vector<std::u16string>> loading;
                // In the order in which `visible` asks, since the lists are compared in order. If
                // alice alone was touched, bob, carol, dave and erin are expected. A user whom the
                // refresh had entered by itself would be missing from the calls.
                for (const char16_t* user : {u"alice", u"bob", u"carol", u"dave", u"erin"})
                    if (std::find(touched.begin(), touched.end(), std::vector<std::u16string>{user}) == touched.end())
                        loading.push_back({user});
                const std::vector<std::vector<std::u16string>> asked = users_asked();
                // Skips the calls made before `visible` and compares the rest. A touched user
                // asked for again would show up here as one entry too many.
                EXPECT_EQ(std::vector<std::vector<std::u16string>>(asked.begin() + touched.size(), asked.end()), loading);
            }
            ASSERT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
            stored = control().stored[u"Plant1"];
        };
        scripted::Users expected_shown, expected_stored;
        // The expected store needs no correction afterwards, as both runs put erin's late key into
        // it. The shown users do: the whole context read erin before that key was stored, while
        // the partial one loads her after it.
        outcome(whole(kPlain, synced), expected_shown, expected_stored);

        const Component lazy = on_touch(kPlain, synced);
        scripted::Users shown, stored;
        outcome(lazy, shown, stored);
        // Erin, touched by nobody here, loads as stored when first read.
        expected_shown[u"erin"][u"late"] = {u"l"};
        // With erin {k: e} in a whole answer, the adjusted expectation is {k: e, late: l}; where
        // she was not stored before, it is {late: l}. Either is what a first load finds at that
        // moment.
        EXPECT_TRUE(shown == expected_shown) << describe(shown) << " against " << describe(expected_shown);
        EXPECT_TRUE(stored == expected_stored) << describe(stored) << " against " << describe(expected_stored);
        EXPECT_TRUE(control().calls_of(Call::Kind::load_rows).empty());
        EXPECT_TRUE(lock_is_free(lazy));
    }
}

// Readers and writers of several users on a partial context, with commits between: every
// answer is one a whole load could give, every change is committed once, nothing loads whole.
TEST_F(OnTouchChangeTest, ReadersAndWritersOnManyThreadsShareAPartialContext)
{
    // Readers and writers meet on alice, but on different keys: the writers fill tag, the readers
    // look at size and x. The expected answers are therefore fixed, whatever the timing, and any
    // other answer counts as wrong.
    const Component lazy = on_touch(kPlain, Source{});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                CfVariant answer;
                (void)CfVariantInit(&answer);
                const bool alice = (i + t) % 2 == 0;
                const CFRESULT read = lazy->Read(Str(u"Plant1"), Str(alice ? u"alice" : u"carol"),
                                                 Str(alice ? u"size" : u"x"), &answer);
                const std::vector<std::u16string> expected =
                    alice ? std::vector<std::u16string>{u"10", u"9"} : std::vector<std::u16string>{u"1"};
                if (read != RESULT_OK || !read_answer_is(answer, expected)) ++wrong;
                (void)CfVariantClear(&answer);
            }
        });
    }
    const char16_t* const writers[] = {u"alice", u"bob", u"dave"};
    for (const char16_t* user : writers) {
        threads.emplace_back([&, user] {
            for (int i = 0; i < 20; ++i) {
                // The twenty texts run from "wa" to "wt". They are the same for all three writers,
                // so a change entered under the wrong user has to be looked for in the counts of
                // keys and not in the texts.
                const std::u16string text = u"w" + std::u16string(1, static_cast<char16_t>(u'a' + i));
                Value value(Form::one_string, {text});
                if (lazy->Add(Str(u"Plant1"), Str(user), Str(u"tag"), value.get()) != RESULT_OK) ++wrong;
                // True for i = 4, 9, 14 and 19, so each writer commits four times. A commit is for
                // the whole context and may carry changes that another writer has just made, which
                // is the overlap this test is after.
                if (i % 5 == 4 && lazy->Commit(Str(u"Plant1")) != RESULT_OK) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Made after the joins, so it takes along whatever is still pending before the store is
    // compared.
    ASSERT_EQ(lazy->Commit(Str(u"Plant1")), RESULT_OK);
    scripted::Values tags;
    for (int i = 0; i < 20; ++i) tags.insert(u"w" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
    scripted::Users expected = kPlain;
    // Each writer's user must hold all twenty tags. A value lost between a commit and a change
    // made during it would be missing here; dave, not stored at the start, consists of this key
    // alone.
    for (const char16_t* user : writers) expected[user][u"tag"] = tags;
    EXPECT_TRUE(control().stored[u"Plant1"] == expected) << describe(control().stored[u"Plant1"]);
    EXPECT_TRUE(control().calls_of(Call::Kind::load_rows).empty());
    EXPECT_TRUE(lock_is_free(lazy));
}

}  // namespace
}  // namespace operations
