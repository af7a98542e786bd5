// The component's sync interface: one identity with the component, Refresh bringing in other
// hosts' commits under this host's uncommitted changes (which stay uncommitted), and
// WaitForChange, which holds no lock of the component while the data source waits.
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
using Sync = cf::com_ptr<VizAru::IUserProfileSync>;

// The expected lists in the tests below are worked out by hand from these two users, so a change
// here shifts them. A test that alters the context compares against a copy of this or a list of
// its own.
const scripted::Users kLoaded = {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"10"}}}},
                                 {u"bob", {{u"x", {u"1"}}}}};

// A second interface pointer to the same object, holding a reference of its own until the Sync
// goes out of scope. The check is an EXPECT because an ASSERT cannot be used in a function that
// returns a value; a caller that depends on the pointer checks it itself.
Sync sync_of(const Component& component)
{
    Sync sync;
    EXPECT_EQ(component->QueryInterface(&IID_IUserProfileSync, sync.put_void()), RESULT_OK);
    return sync;
}

// The three helpers below act on the context Plant1 and hand the result code back unchecked, so
// the caller decides whether a failure ends its test. The Value outlives the call that is given
// its pointer.
CFRESULT add(const Component& c, const char16_t* user, const char16_t* key, const char16_t* text)
{
    Value value(Form::one_string, {text});
    return c->Add(Str(u"Plant1"), Str(user), Str(key), value.get());
}

CFRESULT remove_one(const Component& c, const char16_t* user, const char16_t* key, const char16_t* text)
{
    Value value(Form::one_string, {text});
    return c->Remove(Str(u"Plant1"), Str(user), Str(key), value.get());
}

// Unlike add, this leaves the new text as the only value under the key: Green over Blue and Red
// gives just Green.
CFRESULT update(const Component& c, const char16_t* user, const char16_t* key, const char16_t* text)
{
    Value value(Form::one_string, {text});
    return c->Update(Str(u"Plant1"), Str(user), Str(key), value.get());
}


// Every user the test knows, as ReadAll answers it (absent users left out).
scripted::Users visible(const Component& component)
{
    // The qualified name picks the helper of the enclosing namespace, which takes the list of
    // users. A user outside this list would go unnoticed in the comparisons, so a test that brings
    // in a new name has to add it here.
    return operations::visible(component, {u"alice", u"bob", u"carol", u"dave"});
}

// Starts each test with a data source that accepts change sets and has the sync interface. A test
// that needs a lesser source turns a flag off before it creates its component, and one that resets
// the control sets both flags again.
class SyncTest : public OperationTest {
protected:
    void SetUp() override
    {
        OperationTest::SetUp();
        control().script.takes_changes = true;
        control().script.takes_sync = true;
    }
    std::vector<Call> calls_of(Call::Kind kind) { return control().calls_of(kind); }
};

TEST_F(SyncTest, TheSyncInterfaceIsTheSameObjectWithOneCount)
{
    const Component component = plant_with(kLoaded);
    const Sync sync = sync_of(component);
    ASSERT_TRUE(sync);
    // One count: a reference taken through one interface is given back through the other.
    const uint32_t through_sync = sync->AddRef();
    // If the AddRef through the sync interface answered 3, this one answers 4; the Release through
    // the component then answers 3 and the one through the sync interface 2. With separate counts
    // the numbers would not follow on from each other.
    const uint32_t through_component = component->AddRef();
    EXPECT_EQ(through_component, through_sync + 1);
    const uint32_t released_by_component = component->Release();
    const uint32_t released_by_sync = sync->Release();
    EXPECT_EQ(released_by_component, through_sync);
    EXPECT_EQ(released_by_sync, through_sync - 1);

    // A successful QueryInterface hands over a reference. These are raw pointers, so each one is
    // given back by hand once it has been compared.
    void* back = nullptr;
    ASSERT_EQ(sync->QueryInterface(&IID_IUserProfileComponent, &back), RESULT_OK);
    EXPECT_EQ(back, static_cast<void*>(component.get()));
    static_cast<ICfUnknown*>(back)->Release();
    // The sync interface is another table within the object, so its address says nothing about
    // identity. Only the pointers answered for IID_ICfUnknown can be compared, and they must be
    // equal whichever interface was asked.
    void* unknown_of_sync = nullptr;
    void* unknown_of_component = nullptr;
    ASSERT_EQ(sync->QueryInterface(&IID_ICfUnknown, &unknown_of_sync), RESULT_OK);
    ASSERT_EQ(component->QueryInterface(&IID_ICfUnknown, &unknown_of_component), RESULT_OK);
    EXPECT_EQ(unknown_of_sync, unknown_of_component) << "one identity";
    static_cast<ICfUnknown*>(unknown_of_sync)->Release();
    static_cast<ICfUnknown*>(unknown_of_component)->Release();

    // Slots 3 and 4 of the table, called as a C host calls them.
    using RefreshFn = CFRESULT (*)(void*, CFSTR);
    using WaitFn = CFRESULT (*)(void*, CFSTR, uint32_t);
    // The first word of an interface pointer is the address of its table. The first three slots
    // belong to ICfUnknown, so Refresh is slot 3 and WaitForChange slot 4. A null context is
    // refused with a distinct code, which shows that the slot was reached with its arguments in
    // place.
    void** table = *reinterpret_cast<void***>(sync.get());
    EXPECT_EQ(reinterpret_cast<RefreshFn>(table[3])(sync.get(), nullptr), RESULT_INVALID_ARG);
    EXPECT_EQ(reinterpret_cast<WaitFn>(table[4])(sync.get(), nullptr, 0), RESULT_INVALID_ARG);
}

TEST_F(SyncTest, BadArgumentsAndSourcesWithoutSyncAreRefused)
{
    const Component component = plant_with(kLoaded);
    const Sync sync = sync_of(component);
    // One context argument is given to both calls: they share the result code, but each traces a
    // line under its own name.
    struct Case {
        const char* name;
        const char16_t* context;
        CFRESULT expected;
        const char* refresh_line;
        const char* wait_line;
    };
    const Case cases[] = {
        {"null context", nullptr, RESULT_INVALID_ARG, "CUserProfile::Refresh, SystemContext is empty",
         "CUserProfile::WaitForChange, SystemContext is empty"},
        {"empty context", u"", RESULT_INVALID_ARG, "CUserProfile::Refresh, SystemContext is empty",
         "CUserProfile::WaitForChange, SystemContext is empty"},
        {"never initialised", u"Plant9", RESULT_NOT_FOUND, "CUserProfile::Refresh, Context Plant9 not found",
         "CUserProfile::WaitForChange, Context Plant9 not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace->clear();
        // The string is built from empty text when the case has a null context, and the null
        // itself is passed separately below, so the null and the empty string are tested as two
        // different arguments.
        const Str context(c.context != nullptr ? c.context : u"");
        CFSTR argument = c.context != nullptr ? context.get() : nullptr;
        EXPECT_EQ(sync->Refresh(argument), c.expected);
        EXPECT_EQ(sync->WaitForChange(argument, 1), c.expected);
        EXPECT_TRUE(traced(*trace, {{2, c.refresh_line}, {2, c.wait_line}}));
    }
    // The refusals come before the data source is asked, so no read has been recorded.
    EXPECT_TRUE(calls_of(Call::Kind::read_changes).empty());

    // A context whose data source has no sync interface: nothing is asked, nothing changes.
    control().script.takes_sync = false;
    // Created after the flag was turned off, so that its context belongs to a source without sync;
    // the first component keeps the context it already has.
    const Component plain = plant_with(kLoaded);
    const Sync plain_sync = sync_of(plain);
    ASSERT_EQ(add(plain, u"alice", u"color", u"Green"), RESULT_OK);
    trace->clear();
    EXPECT_EQ(plain_sync->Refresh(Str(u"Plant1")), RESULT_NO_INTERFACE);
    // The answer is RESULT_NO_INTERFACE and not RESULT_NOT_FOUND, so PLANT1 did find the context
    // initialised as Plant1: case does not matter in context names.
    EXPECT_EQ(plain_sync->WaitForChange(Str(u"PLANT1"), 1), RESULT_NO_INTERFACE);
    EXPECT_TRUE(traced(*trace, {})) << "what a data source cannot do is an answer, not a failure";
    scripted::Users expected = kLoaded;
    expected[u"alice"][u"color"].insert(u"Green");
    EXPECT_EQ(visible(plain), expected);
}

// StartReplace empties the context here; the next Commit hands over a record that clears the
// stored context and then the context as this host holds it, and a Refresh meanwhile brings
// nothing of other hosts in. A source that cannot take the clearing record is told apart
// without a change or a trace line.
TEST_F(SyncTest, AReplacementIsOneCommitOfTheWholeContext)
{
    using Replace = cf::com_ptr<VizAru::IUserProfileReplace>;
    const auto replace_of = [](const Component& component) {
        Replace replace;
        EXPECT_EQ(component->QueryInterface(&IID_IUserProfileReplace, replace.put_void()), RESULT_OK);
        return replace;
    };
    // The script does not take the clearing record yet, so this component's source can merge
    // changes but not replace a whole context.
    const Component merging = plant_with(kLoaded);
    const Replace refused = replace_of(merging);
    // The cases follow the order of the checks: an empty name is refused before the lookup, a
    // missing context before the source's abilities are looked at. Only the last case gets as far
    // as the source, and it leaves no trace line.
    const struct {
        const char* name;
        const char16_t* context;
        CFRESULT expected;
        std::vector<Line> lines;
    } cases[] = {
        {"null context", nullptr, RESULT_INVALID_ARG, {{2, "CUserProfile::StartReplace, SystemContext is empty"}}},
        {"empty context", u"", RESULT_INVALID_ARG, {{2, "CUserProfile::StartReplace, SystemContext is empty"}}},
        {"never initialised", u"Plant9", RESULT_NOT_FOUND, {{2, "CUserProfile::StartReplace, Context Plant9 not found"}}},
        {"a source without the clearing record", u"PLANT1", RESULT_NO_INTERFACE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace->clear();
        const Str context(c.context != nullptr ? c.context : u"");
        EXPECT_EQ(refused->StartReplace(c.context != nullptr ? context.get() : nullptr), c.expected);
        EXPECT_TRUE(traced(*trace, c.lines));
    }
    EXPECT_EQ(visible(merging), kLoaded);

    // Set before the second component is created, so that its source takes the clearing record.
    control().script.takes_whole = true;
    const Component component = plant_with(kLoaded);
    const Replace replace = replace_of(component);
    ASSERT_EQ(replace->StartReplace(Str(u"Plant1")), RESULT_OK);
    // Readers see the empty context at once, while the store keeps its users until the Commit
    // below.
    EXPECT_TRUE(visible(component).empty());
    ASSERT_EQ(add(component, u"carol", u"k", u"c"), RESULT_OK);
    // Another host's commit meanwhile.
    control().stored[u"Plant1"][u"dave"] = {{u"k", {u"d"}}};
    // The scripted store and the answer to the next read are set separately: the line above is
    // what the Commit will work on, these lines are what the Refresh is told.
    control().script.read_users = {{u"dave", {{u"k", {u"d"}}}}};
    control().script.read_revision = 2;
    ASSERT_EQ(sync_of(component)->Refresh(Str(u"Plant1")), RESULT_OK);
    const scripted::Users carol = {{u"carol", {{u"k", {u"c"}}}}};
    EXPECT_EQ(visible(component), carol);

    ASSERT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
    const std::vector<Call> saved = calls_of(Call::Kind::save_changes);
    ASSERT_EQ(saved.size(), 1u);
    // The order matters to whoever applies the record: the clearing comes first, as it would
    // otherwise wipe out carol, and then user, key and value, each parent ahead of what it holds.
    const std::vector<Change> whole = {{USERPROFILE_CONTEXT_CLEARED, u"", u"", u""},
                                       {USERPROFILE_USER_PRESENT, u"carol", u"", u""},
                                       {USERPROFILE_KEY_PRESENT, u"carol", u"k", u""},
                                       {USERPROFILE_VALUE_ADDED, u"carol", u"k", u"c"}};
    EXPECT_EQ(saved.front().changes, whole);
    // dave was stored after StartReplace, yet is gone too: the clearing takes in whatever the
    // store holds when the commit is applied.
    EXPECT_EQ(control().stored[u"Plant1"], carol) << "the store holds exactly this host's context";
}

// What other hosts committed comes in under this host's own uncommitted changes, by the rule a
// commit applies them with; the own changes stay uncommitted and the next Commit hands over
// exactly them.
TEST_F(SyncTest, ARefreshKeepsOwnChangesOnTopOfOtherHostsCommits)
{
    // `own` runs before the refresh, while `touched`, `removed` and `whole` script what the source
    // answers to it. `expected` serves twice, for memory after the refresh and for the store after
    // the commit.
    struct Case {
        const char* name;
        std::function<void(const Component&)> own;
        scripted::Users touched;  // what the store holds now of the users others touched
        std::vector<std::u16string> removed;
        bool whole;
        scripted::Users expected;
    };
    // The stored state is taken first and the own changes are applied to it again. With Blue and
    // Red loaded, Green added here and Blue, Red, Pink now stored, the result is Blue, Green,
    // Pink, Red. If only Red is stored, Blue was removed elsewhere and stays gone, giving Green
    // and Red. An own update replaces the key's values but no other key: color becomes Green while
    // size takes the other host's 11.
    const Case cases[] = {
        {"another host added a user", [](const Component&) {}, {{u"carol", {{u"note", {u"hi"}}}}}, {}, false,
         {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"10"}}}}, {u"bob", {{u"x", {u"1"}}}},
          {u"carol", {{u"note", {u"hi"}}}}}},
        {"both added values to one key",
         [](const Component& c) { ASSERT_EQ(add(c, u"alice", u"color", u"Green"), RESULT_OK); },
         {{u"alice", {{u"color", {u"Blue", u"Red", u"Pink"}}, {u"size", {u"10"}}}}}, {}, false,
         {{u"alice", {{u"color", {u"Blue", u"Green", u"Pink", u"Red"}}, {u"size", {u"10"}}}}, {u"bob", {{u"x", {u"1"}}}}}},
        {"own removal and another's addition in one key",
         [](const Component& c) { ASSERT_EQ(remove_one(c, u"alice", u"color", u"Blue"), RESULT_OK); },
         {{u"alice", {{u"color", {u"Blue", u"Red", u"Pink"}}, {u"size", {u"10"}}}}}, {}, false,
         {{u"alice", {{u"color", {u"Pink", u"Red"}}, {u"size", {u"10"}}}}, {u"bob", {{u"x", {u"1"}}}}}},
        {"another's removal and own addition in one key",
         [](const Component& c) { ASSERT_EQ(add(c, u"alice", u"color", u"Green"), RESULT_OK); },
         {{u"alice", {{u"color", {u"Red"}}, {u"size", {u"10"}}}}}, {}, false,
         {{u"alice", {{u"color", {u"Green", u"Red"}}, {u"size", {u"10"}}}}, {u"bob", {{u"x", {u"1"}}}}}},
        {"an own update replaces what another host stored under the key",
         [](const Component& c) { ASSERT_EQ(update(c, u"alice", u"color", u"Green"), RESULT_OK); },
         {{u"alice", {{u"color", {u"Pink"}}, {u"size", {u"11"}}}}}, {}, false,
         {{u"alice", {{u"color", {u"Green"}}, {u"size", {u"11"}}}}, {u"bob", {{u"x", {u"1"}}}}}},
        {"an own RemoveUser wins over another's change",
         [](const Component& c) { ASSERT_EQ(c->RemoveUser(Str(u"Plant1"), Str(u"alice")), RESULT_OK); },
         {{u"alice", {{u"color", {u"Pink"}}}}}, {}, false, {{u"bob", {{u"x", {u"1"}}}}}},
        {"another host removed a user",
         [](const Component&) {}, {}, {u"bob"}, false,
         {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"10"}}}}}},
        {"an own value under a user another host removed brings it back with that value",
         [](const Component& c) { ASSERT_EQ(add(c, u"bob", u"y", u"2"), RESULT_OK); }, {}, {u"bob"}, false,
         {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"10"}}}}, {u"bob", {{u"y", {u"2"}}}}}},
        {"the whole context: users it does not hold are gone, own changes stay",
         [](const Component& c) { ASSERT_EQ(add(c, u"dave", u"k", u"mine"), RESULT_OK); },
         {{u"carol", {{u"note", {u"hi"}}}}}, {}, true,
         {{u"carol", {{u"note", {u"hi"}}}}, {u"dave", {{u"k", {u"mine"}}}}}},
        {"a user both made afresh holds both hosts' keys",
         [](const Component& c) { ASSERT_EQ(add(c, u"dave", u"k", u"mine"), RESULT_OK); },
         {{u"dave", {{u"k", {u"theirs"}}, {u"other", {u"x"}}}}}, {}, false,
         {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"10"}}}}, {u"bob", {{u"x", {u"1"}}}},
          {u"dave", {{u"k", {u"mine", u"theirs"}}, {u"other", {u"x"}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a fresh record of calls, as the counts checked at its end are for
        // one case alone. The flags from SetUp have to be set again after the reset.
        control().reset();
        control().script.takes_changes = true;
        control().script.takes_sync = true;
        control().stored[u"Plant1"] = kLoaded;
        const Component component = component_with(u"Plant1");
        const Sync sync = sync_of(component);
        // An ASSERT that fails inside `own` leaves only that lambda; the rest of the case still
        // runs.
        c.own(component);

        // What a commit would hand over now, to compare with what it hands over after the refresh.
        control().script.read_users = c.touched;
        control().script.read_removed = c.removed;
        control().script.read_whole = c.whole;
        control().script.read_revision = 7;
        trace->clear();
        ASSERT_EQ(sync->Refresh(Str(u"PLANT1")), RESULT_OK);
        EXPECT_TRUE(traced(*trace, {}));
        EXPECT_EQ(visible(component), c.expected) << "memory:\n" << describe(visible(component));

        // Nothing was written, and a commit now leaves the store as memory shows it, provided
        // the store held what the refresh brought in.
        EXPECT_TRUE(calls_of(Call::Kind::save_changes).empty());
        // Brings the scripted store to the state the refresh reported: clear for a whole context,
        // then drop removed users, then put in the touched ones. A touched user is replaced
        // entirely, not merged, because `touched` lists everything the store holds of that user;
        // merging would bring back values another host removed.
        scripted::Users& stored = control().stored[u"Plant1"];
        if (c.whole) stored.clear();
        for (const auto& user : c.removed) stored.erase(user);
        for (const auto& [user, keys] : c.touched) stored[user] = keys;
        // Only the own changes go out here. Where bob was removed elsewhere and y was added here,
        // the store has no bob before this commit and gets him back with y alone, without the old
        // x.
        ASSERT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
        EXPECT_EQ(control().stored[u"Plant1"], c.expected) << "stored:\n" << describe(control().stored[u"Plant1"]);
        const auto reads = calls_of(Call::Kind::read_changes);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].revision, 0u) << "the first refresh asks from the loaded revision";
        // Refresh was called with PLANT1, but the source is asked under the name the context was
        // initialised with.
        EXPECT_EQ(reads[0].name, u"Plant1");
    }
}

// Four refreshes make four reads, asking from revisions 0, 3, 3 and 9: each starts from the
// revision that the last successful one was answered with.
TEST_F(SyncTest, TheRevisionMovesOnlyWithARefreshThatSucceeded)
{
    control().stored[u"Plant1"] = kLoaded;
    const Component component = component_with(u"Plant1");
    const Sync sync = sync_of(component);
    ASSERT_EQ(add(component, u"alice", u"color", u"Green"), RESULT_OK);
    const scripted::Users before = visible(component);

    control().script.read_revision = 3;
    // RESULT_FALSE is the source's success answer for no changes. Refresh turns it into RESULT_OK
    // and still takes over revision 3, as the second read shows.
    control().script.read_result = RESULT_FALSE;
    ASSERT_EQ(sync->Refresh(Str(u"Plant1")), RESULT_OK) << "nothing changed";
    control().script.read_result = static_cast<CFRESULT>(0x80000005u);
    // An answer that would alter bob if it were applied, so that the comparison with `before` can
    // tell that a failed read is discarded.
    control().script.read_users = {{u"bob", {}}};
    trace->clear();
    EXPECT_EQ(sync->Refresh(Str(u"Plant1")), static_cast<CFRESULT>(0x80000005u)) << "the failure comes back";
    EXPECT_TRUE(traced(*trace, {{2, "CUserProfile::Refresh, UserProfileDatasource failed, ErrCode 0x80000005 "}}));
    EXPECT_EQ(visible(component), before) << "and nothing changed";
    control().script.read_result = RESULT_OK;
    control().script.read_revision = 9;
    ASSERT_EQ(sync->Refresh(Str(u"Plant1")), RESULT_OK);
    ASSERT_EQ(sync->Refresh(Str(u"Plant1")), RESULT_OK);

    const auto reads = calls_of(Call::Kind::read_changes);
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].revision, 0u);
    EXPECT_EQ(reads[1].revision, 3u);
    EXPECT_EQ(reads[2].revision, 3u) << "a failed refresh leaves the revision";
    EXPECT_EQ(reads[3].revision, 9u);
    // Checked at the end, after successful and failed refreshes alike, as a lock left held on
    // either path would block later calls.
    EXPECT_TRUE(lock_is_free(component));
}

TEST_F(SyncTest, WaitForChangeAnswersTheSourceAndHoldsNoLockWhileItWaits)
{
    control().stored[u"Plant1"] = kLoaded;
    const Component component = component_with(u"Plant1");
    const Sync sync = sync_of(component);

    // Running out of time is answered with RESULT_FALSE, which is not a failure code, so a caller
    // has to tell it from RESULT_OK explicitly.
    EXPECT_EQ(sync->WaitForChange(Str(u"Plant1"), 20), RESULT_FALSE) << "the time ran out";
    control().pending_change = true;
    EXPECT_EQ(sync->WaitForChange(Str(u"Plant1"), 10000), RESULT_OK);
    // Taken back so that the next wait really blocks instead of returning at once.
    control().pending_change = false;

    // The wait runs on a thread of its own, and the loop below spins until the source reports a
    // waiter, so that the calls after it truly overlap the wait. The future is declared after the
    // component and the sync pointer: its destructor waits for the thread, so both outlive the
    // call.
    auto waiting = std::async(std::launch::async, [&] { return sync->WaitForChange(Str(u"Plant1"), 10000); });
    while (control().waiting_for_change.load() == 0) std::this_thread::yield();
    // Meanwhile every other call goes on.
    CfVariant out{};
    EXPECT_EQ(component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"size"), &out), RESULT_OK);
    (void)CfVariantClear(&out);
    // A change to a user needs the exclusive lock, and Commit and Refresh take the context's
    // commit turn. A wait that held either would stall these calls for up to its 10000 ms.
    EXPECT_EQ(add(component, u"alice", u"color", u"Green"), RESULT_OK);
    EXPECT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
    EXPECT_EQ(sync->Refresh(Str(u"Plant1")), RESULT_OK);
    EXPECT_TRUE(lock_is_free(component));
    // A wait of zero length only asks for the state: timeout means that the other thread is still
    // waiting, so the calls above did not end its wait.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    control().pending_change = true;
    // Joins the other thread before the script is changed below, so that no thread reads it
    // meanwhile.
    EXPECT_EQ(waiting.get(), RESULT_OK);

    control().script.wait_result = RESULT_FAIL;
    trace->clear();
    // The source's failure code comes back unchanged, and unlike a timeout it leaves a trace line.
    EXPECT_EQ(sync->WaitForChange(Str(u"Plant1"), 10), RESULT_FAIL);
    EXPECT_TRUE(traced(*trace, {{2, "CUserProfile::WaitForChange, UserProfileDatasource failed, ErrCode 0x80000000 "}}));
}

}  // namespace
}  // namespace operations
