// The cases both data sources pass for stations that see each other's commits: two components
// (two hosts) on one store, Refresh bringing in the other's commits under the host's own
// uncommitted changes, and WaitForChange waking for the other's commits only.
#include <chrono>
#include <future>
#include <thread>

#include "plugins/common/tests/source_test.h"

namespace source_test {
namespace {

using support::Str;
using Sync = cf::com_ptr<VizAru::IUserProfileSync>;

// The check is an EXPECT because an ASSERT cannot be used in a function that returns a value; on
// failure the caller gets whatever pointer the query left.
Sync sync_of(const Host& host)
{
    Sync sync;
    EXPECT_EQ(host->QueryInterface(&IID_IUserProfileSync, sync.put_void()), RESULT_OK);
    return sync;
}

enum class Act { add, remove_value, update, remove_key, remove_user, commit, refresh };

// The texts an act does not need stay null: commit and refresh use none, remove_user only the
// user.
struct Step {
    char host;  // 'A' or 'B'
    Act act;
    const char16_t* user = nullptr;
    const char16_t* key = nullptr;
    const char16_t* value = nullptr;
};

}  // namespace

// Plays each case's steps in order on two hosts, compares what B shows, then lets B commit and
// compares the store. The second comparison proves that B's commit writes its own changes without
// undoing A's.
void SourceTest::check_hosts_see_each_others_commits_after_a_refresh()
{
    // Every case starts from alice/color = {blue, red} committed, both hosts opened after.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // This differs from `stored` only in the case without a refresh, where B does not show bob
        // although A has committed him.
        Users b_shows;  // what B shows after the last step
        Users stored;   // what the store holds once B has committed as well
    };
    // In the case of one key changed by both, A turns {blue, red} into {blue, green}. B adds pink
    // and removes blue, and its refresh replays these two changes on A's result, giving {green,
    // pink}. An update replaces the key's content instead, so A's green does not survive B's pink.
    // Where A removed alice, B's added value brings her back with size alone, without the old
    // colors.
    const Case cases[] = {
        {"another host's commit comes in",
         {{'A', Act::add, u"bob", u"size", u"10"}, {'A', Act::commit}, {'B', Act::refresh}},
         {{u"alice", {{u"color", {u"blue", u"red"}}}}, {u"bob", {{u"size", {u"10"}}}}},
         {{u"alice", {{u"color", {u"blue", u"red"}}}}, {u"bob", {{u"size", {u"10"}}}}}},
        {"nothing comes in before a refresh",
         {{'A', Act::add, u"bob", u"size", u"10"}, {'A', Act::commit}},
         {{u"alice", {{u"color", {u"blue", u"red"}}}}},
         {{u"alice", {{u"color", {u"blue", u"red"}}}}, {u"bob", {{u"size", {u"10"}}}}}},
        {"one key changed by both, value by value",
         {{'A', Act::remove_value, u"alice", u"color", u"red"}, {'A', Act::add, u"alice", u"color", u"green"},
          {'A', Act::commit}, {'B', Act::add, u"alice", u"color", u"pink"},
          {'B', Act::remove_value, u"alice", u"color", u"blue"}, {'B', Act::refresh}},
         {{u"alice", {{u"color", {u"green", u"pink"}}}}},
         {{u"alice", {{u"color", {u"green", u"pink"}}}}}},
        {"own changes made before and after a refresh",
         {{'B', Act::add, u"alice", u"size", u"10"}, {'A', Act::add, u"alice", u"color", u"green"}, {'A', Act::commit},
          {'B', Act::refresh}, {'B', Act::remove_value, u"alice", u"color", u"green"}},
         {{u"alice", {{u"color", {u"blue", u"red"}}, {u"size", {u"10"}}}}},
         {{u"alice", {{u"color", {u"blue", u"red"}}, {u"size", {u"10"}}}}}},
        {"an own update stays the key's content",
         {{'A', Act::add, u"alice", u"color", u"green"}, {'A', Act::commit}, {'B', Act::update, u"alice", u"color", u"pink"},
          {'B', Act::refresh}},
         {{u"alice", {{u"color", {u"pink"}}}}},
         {{u"alice", {{u"color", {u"pink"}}}}}},
        {"another host's removed user goes; own values bring it back",
         {{'A', Act::remove_user, u"alice"}, {'A', Act::commit}, {'B', Act::add, u"alice", u"size", u"10"},
          {'B', Act::refresh}},
         {{u"alice", {{u"size", {u"10"}}}}},
         {{u"alice", {{u"size", {u"10"}}}}}},
        {"two refreshes, the second bringing only what is new",
         {{'A', Act::add, u"bob", u"x", u"1"}, {'A', Act::commit}, {'B', Act::refresh}, {'A', Act::add, u"carol", u"y", u"2"},
          {'A', Act::commit}, {'B', Act::add, u"bob", u"x", u"3"}, {'B', Act::refresh}},
         {{u"alice", {{u"color", {u"blue", u"red"}}}}, {u"bob", {{u"x", {u"1", u"3"}}}}, {u"carol", {{u"y", {u"2"}}}}},
         {{u"alice", {{u"color", {u"blue", u"red"}}}}, {u"bob", {{u"x", {u"1", u"3"}}}}, {u"carol", {{u"y", {u"2"}}}}}},
        {"an own commit in between is not brought in twice",
         {{'B', Act::add, u"bob", u"x", u"1"}, {'B', Act::commit}, {'A', Act::add, u"bob", u"x", u"2"}, {'A', Act::commit},
          {'B', Act::remove_value, u"bob", u"x", u"1"}, {'B', Act::refresh}},
         {{u"alice", {{u"color", {u"blue", u"red"}}}}, {u"bob", {{u"x", {u"2"}}}}},
         {{u"alice", {{u"color", {u"blue", u"red"}}}}, {u"bob", {{u"x", {u"2"}}}}}},
    };

    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own context, synca, syncb and so on, so that one case's commits
        // cannot reach the next.
        const std::u16string context = u"sync" + std::u16string(1, static_cast<char16_t>(u'a' + serial++));
        const char16_t* name = context.c_str();
        {
            Host seed = host_with(name);
            ASSERT_EQ(add(seed, name, u"alice", u"color", u"blue"), RESULT_OK);
            ASSERT_EQ(add(seed, name, u"alice", u"color", u"red"), RESULT_OK);
            ASSERT_EQ(seed->Commit(Str(name)), RESULT_OK);
        }
        // Both hosts are opened before the first step, so B starts from the seeded state and A's
        // commits are news to it.
        std::map<char, Host> hosts{{'A', host_with(name)}, {'B', host_with(name)}};
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            const Host& host = hosts[step.host];
            // Starts as a failure, so that an act the switch does not handle cannot pass as a
            // success.
            CFRESULT result = RESULT_FAIL;
            switch (step.act) {
            case Act::add: result = add(host, name, step.user, step.key, step.value); break;
            case Act::remove_value: result = remove_value(host, name, step.user, step.key, step.value); break;
            case Act::update: result = update(host, name, step.user, step.key, step.value); break;
            case Act::remove_key: result = host->RemoveKey(Str(name), Str(step.user), Str(step.key)); break;
            case Act::remove_user: result = host->RemoveUser(Str(name), Str(step.user)); break;
            case Act::commit: result = host->Commit(Str(name)); break;
            case Act::refresh: result = sync_of(host)->Refresh(Str(name)); break;
            }
            // A failed step ends the whole check, since the later steps and comparisons build on
            // it.
            ASSERT_EQ(result, RESULT_OK);
        }
        Users shown;
        // Only these three names are looked up, so a case that uses another user needs it added
        // here. A user B does not find is left out of `shown`, which is how a removed user is told
        // from one with no keys.
        for (const char16_t* user : {u"alice", u"bob", u"carol"}) {
            CFRESULT found = RESULT_FAIL;
            Keys keys = profile_of(hosts['B'], name, user, &found);
            if (found == RESULT_OK) shown[user] = keys;
        }
        EXPECT_TRUE(same_users(c.b_shows, shown));
        // The refresh wrote nothing: B's own changes are still B's to commit.
        ASSERT_EQ(hosts['B']->Commit(Str(name)), RESULT_OK);
        // Both hosts are released before the store is read, so the comparison rests on what was
        // committed and not on what a host still holds.
        hosts.clear();
        const auto stored = stored_context(context);
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(same_users(c.stored, *stored));
    }
}

// Goes through the waits in order: nothing new, an own commit, another host's earlier commit, and
// a commit made while a thread is waiting. The order matters, because each wait relies on what the
// earlier commits and refreshes left as already known to B.
void SourceTest::check_a_waiting_host_wakes_for_another_hosts_commit_only()
{
    using namespace std::chrono_literals;
    const char16_t* name = u"waiting";
    {
        Host seed = host_with(name);
        ASSERT_EQ(add(seed, name, u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(seed->Commit(Str(name)), RESULT_OK);
    }
    Host a = host_with(name);
    Host b = host_with(name);
    const Sync sync = sync_of(b);
    // RESULT_FALSE means that the time ran out, RESULT_OK that another host's commit was found.
    EXPECT_EQ(sync->WaitForChange(Str(name), 50), RESULT_FALSE) << "nothing new: the time runs out";

    // Its own commits are not news.
    ASSERT_EQ(add(b, name, u"bob", u"x", u"1"), RESULT_OK);
    ASSERT_EQ(b->Commit(Str(name)), RESULT_OK);
    EXPECT_EQ(sync->WaitForChange(Str(name), 50), RESULT_FALSE);

    // A commit made before the call counts.
    ASSERT_EQ(add(a, name, u"alice", u"color", u"red"), RESULT_OK);
    ASSERT_EQ(a->Commit(Str(name)), RESULT_OK);
    // The long limit is only an upper bound, as the commit is already stored when the call begins.
    EXPECT_EQ(sync->WaitForChange(Str(name), 10000), RESULT_OK);
    // The refresh is what makes A's commit known to B; the short wait further down depends on it.
    ASSERT_EQ(sync->Refresh(Str(name)), RESULT_OK);
    EXPECT_EQ(read(b, name, u"alice", u"color"), (Values{u"blue", u"red"}));
    EXPECT_EQ(sync->WaitForChange(Str(name), 50), RESULT_FALSE) << "what was brought in is no longer news";

    // While one thread waits, the host's other calls go on; the wait ends at A's commit.
    auto waiting = std::async(std::launch::async, [&] { return sync->WaitForChange(Str(name), 20000); });
    // Gives the other thread time to enter its wait. Should it start later, the checks below still
    // hold, but they no longer show calls running beside a wait. If an assertion fails from here
    // on, the future's destructor blocks until the wait has ended.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read(b, name, u"alice", u"color"), (Values{u"blue", u"red"}));
    ASSERT_EQ(add(b, name, u"bob", u"x", u"2"), RESULT_OK);
    ASSERT_EQ(b->Commit(Str(name)), RESULT_OK);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "its own commit did not wake it";
    // Taken before A's add, so the measured time covers the add and the commit as well as the
    // waking.
    const auto committed = std::chrono::steady_clock::now();
    ASSERT_EQ(add(a, name, u"carol", u"y", u"3"), RESULT_OK);
    ASSERT_EQ(a->Commit(Str(name)), RESULT_OK);
    // The 10 s limit is shorter than the wait's own 20 s, so a wait that merely runs out of time
    // fails here.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), RESULT_OK);
    const auto woke_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - committed).count();
    // The figure is printed and not checked, so a slow machine does not fail the test through it.
    std::printf("figure: wait_for_change_woke_ms=%lld\n", static_cast<long long>(woke_ms));
    ASSERT_EQ(sync->Refresh(Str(name)), RESULT_OK);
    // B committed changes to bob during the wait, and A's carol must still come in with this
    // refresh.
    EXPECT_EQ(read(b, name, u"carol", u"y"), Values{u"3"});
}

}  // namespace source_test
