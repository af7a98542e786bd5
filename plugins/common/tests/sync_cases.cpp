// The sync extension's case tables both data-source plug-ins must pass: several instances on one
// store, each told what the others committed after a revision, and woken by their commits.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "plugins/common/tests/source_test.h"
#include "plugins/common/tests/sync_station.h"

namespace source_test {
namespace {

using Clock = std::chrono::steady_clock;

// Signed, with the fraction kept: a `to` earlier than `from` gives a negative number, which the
// wake-up measurement below relies on clamping.
double milliseconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Selects which fields of a SyncStep count: `commit` uses `records`, `save_tree` uses `tree`,
// `read` uses `from` and everything after it, and `load` uses only `result`.
enum class Do { load, commit, save_tree, read };

// One step of one station: 'S' seeds, 'A', 'B' and 'C' are instances of their own, and 'T' one
// that commits whole trees.
struct SyncStep {
    // The key under which a case keeps its instances: steps with the same letter share one
    // Station, and with it the revision that instance loaded.
    char station;
    Do act;
    std::vector<Record> records = {};  // commit
    Users tree = {};                   // save_tree
    // read: from `from` (0: the loaded revision), or from the revision the station's last read
    // answered when `from_last`; then what it answers.
    uint64_t from = 0;
    // Wins over `from`. For a station that has not read yet the remembered revision is 0, which
    // means the loaded one.
    bool from_last = false;
    // Checked for `load` and `read` only; a commit or a tree save must answer RESULT_OK whatever
    // stands here.
    CFRESULT result = RESULT_OK;
    // Compared when the read answers RESULT_OK or kNo, but not for RESULT_NO_DATA.
    uint64_t revision = 0;
    Users users = {};
    // Compared element by element with a list that Station::read_changes has sorted, so several
    // names must be written in sorted order here.
    std::vector<std::u16string> removed = {};
    // True where the answer must be the entire context instead of the users touched since the
    // revision asked from.
    bool whole = false;
};

Record added(const char16_t* user, const char16_t* key, const char16_t* value)
{
    return {USERPROFILE_VALUE_ADDED, user, key, value};
}

// alice/color = blue, alice/size = L, bob/x = 1: revision 1, committed by the seeding station.
std::vector<SyncStep> seeded(std::vector<SyncStep> then)
{
    // 'S' has to find nothing at first, which proves the context is new. 'A' and 'B' load after
    // its commit, so both start from revision 1 and the first commit in `then` that changes
    // something makes revision 2. 'C' and 'T' are left unloaded.
    std::vector<SyncStep> steps{
        {'S', Do::load, {}, {}, 0, false, RESULT_NO_DATA},
        {'S', Do::commit, {added(u"alice", u"color", u"blue"), added(u"alice", u"size", u"L"), added(u"bob", u"x", u"1")}},
        {'A', Do::load},
        {'B', Do::load},
    };
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

SyncStep read(char station, CFRESULT result, uint64_t revision, Users users = {},
              std::vector<std::u16string> removed = {}, bool whole = false)
{
    // `from` stays 0, so the step reads from the loaded revision unless it is wrapped in
    // from_last() or from().
    SyncStep step{station, Do::read};
    step.result = result;
    step.revision = revision;
    step.users = std::move(users);
    step.removed = std::move(removed);
    step.whole = whole;
    return step;
}

SyncStep from_last(SyncStep step)
{
    step.from_last = true;
    return step;
}

SyncStep from(uint64_t revision, SyncStep step)
{
    step.from = revision;
    return step;
}

SyncStep commit(char station, std::vector<Record> records)
{
    return {station, Do::commit, std::move(records)};
}

// The seeded profiles of alice and bob, for cases that expect the whole context back or save it
// again unchanged within a larger tree.
const Keys kAlice{{u"color", {u"blue"}}, {u"size", {u"L"}}};
const Keys kBob{{u"x", {u"1"}}};

// `prefix` followed by the decimal digits of `n`.
std::u16string numbered(const char16_t* prefix, int n)
{
    std::u16string text = prefix;
    // Decimal digits are ASCII, so widening each char gives the right UTF-16 unit: prefix `u` and
    // 12 give `u12`.
    for (const char digit : std::to_string(n)) text.push_back(static_cast<char16_t>(digit));
    return text;
}

// `maker` makes `context` with alice/k = v (revision 1), then `reader` loads it.
::testing::AssertionResult made_and_loaded(Station& maker, Station& reader, const std::u16string& context)
{
    // Returns an AssertionResult so that the caller's ASSERT_TRUE both stops the test and names
    // the call that went wrong.
    if (!maker.usable() || !reader.usable()) return ::testing::AssertionFailure() << "no sync extension";
    // The context must be new to the store: a name used before would answer something other than
    // RESULT_NO_DATA and fail here.
    const CFRESULT first = maker.load(context);
    if (first != RESULT_NO_DATA) return ::testing::AssertionFailure() << "the first Load answered " << first;
    const CFRESULT committed = maker.commit(context, {added(u"alice", u"k", u"v")});
    if (committed != RESULT_OK) return ::testing::AssertionFailure() << "the first commit answered " << committed;
    // The reader loads after the commit, so its loaded revision is 1 and a later read from 0
    // reports what came after that.
    const CFRESULT loaded = reader.load(context);
    if (loaded != RESULT_OK) return ::testing::AssertionFailure() << "the reader's Load answered " << loaded;
    return ::testing::AssertionSuccess();
}

}  // namespace

// Plays each case's steps in order against a context of its own and compares every read with the
// step's expectation. Later steps build on the revision numbers of earlier ones, so the order
// within a case is part of the expectation.
void SourceTest::check_other_instances_commits_are_read()
{
    struct Case {
        const char* name;
        std::vector<SyncStep> steps;
        // With 2 kept and four revisions made, the records of 3 and 4 remain. A read from 2 or 3
        // can therefore list the users touched, while one from 1 would need the record of 2 and
        // gets the whole context.
        std::optional<int> kept = std::nullopt;  // CF_USERPROFILE_KEPT_REVISIONS
    };
    // Seeding is revision 1, so numbers in seeded cases start at 2. In the case of own commits, B
    // makes 2 and 4 and A makes 3: B is told only of alice and A only of bob, yet both are
    // answered revision 4. Adding a value keeps those the key already had, hence color = blue,
    // green. A touched user comes with all keys, so size = L is expected although no commit after
    // the seed named it.
    const Case cases[] = {
        {"another instance's commit is read with the touched user's whole profile",
         seeded({commit('A', {added(u"alice", u"color", u"red")}),
                 read('B', RESULT_OK, 2, {{u"alice", {{u"color", {u"blue", u"red"}}, {u"size", {u"L"}}}}}),
                 read('A', kNo, 2)})},
        {"a user another instance removed is read as removed",
         seeded({commit('A', {{USERPROFILE_USER_REMOVED, u"bob"}}), read('B', RESULT_OK, 2, {}, {u"bob"}),
                 read('A', kNo, 2)})},
        {"a user removed and one changed in one commit",
         seeded({commit('A', {{USERPROFILE_USER_REMOVED, u"alice"}, added(u"bob", u"y", u"2")}),
                 read('B', RESULT_OK, 2, {{u"bob", {{u"x", {u"1"}}, {u"y", {u"2"}}}}}, {u"alice"})})},
        {"own commits are left out and the others' are kept",
         seeded({commit('B', {added(u"bob", u"x", u"2")}), commit('A', {added(u"alice", u"color", u"green")}),
                 commit('B', {added(u"bob", u"y", u"1")}),
                 read('B', RESULT_OK, 4, {{u"alice", {{u"color", {u"blue", u"green"}}, {u"size", {u"L"}}}}}),
                 read('A', RESULT_OK, 4, {{u"bob", {{u"x", {u"1", u"2"}}, {u"y", {u"1"}}}}})})},
        {"the revision answered is where the next read starts",
         seeded({commit('A', {added(u"alice", u"color", u"red")}),
                 read('B', RESULT_OK, 2, {{u"alice", {{u"color", {u"blue", u"red"}}, {u"size", {u"L"}}}}}),
                 commit('A', {added(u"bob", u"x", u"2")}),
                 from_last(read('B', RESULT_OK, 3, {{u"bob", {{u"x", {u"1", u"2"}}}}})),
                 from_last(read('B', kNo, 3)),
                 // A caller that could not use an answer asks from the old revision again.
                 read('B', RESULT_OK, 3,
                      {{u"alice", {{u"color", {u"blue", u"red"}}, {u"size", {u"L"}}}}, {u"bob", {{u"x", {u"1", u"2"}}}}}),
                 from(2, read('B', RESULT_OK, 3, {{u"bob", {{u"x", {u"1", u"2"}}}}}))})},
        {"nothing changed", seeded({read('B', kNo, 1), read('A', kNo, 1)})},
        {"a commit that changes nothing is no revision",
         seeded({commit('A', {}), read('B', kNo, 1), read('A', kNo, 1)})},
        {"an instance that never loaded the context is given all of it",
         seeded({read('C', RESULT_OK, 1, {{u"alice", kAlice}, {u"bob", kBob}}, {}, true)})},
        {"a context made after the load is read by its users",
         {{'A', Do::load, {}, {}, 0, false, RESULT_NO_DATA}, {'B', Do::load, {}, {}, 0, false, RESULT_NO_DATA},
          commit('A', {added(u"carol", u"k", u"v")}), read('B', RESULT_OK, 1, {{u"carol", {{u"k", {u"v"}}}}}),
          read('A', kNo, 1)}},
        {"a context the store does not hold", {{'B', Do::load, {}, {}, 0, false, RESULT_NO_DATA}, read('B', RESULT_NO_DATA, 0)}},
        {"a whole-tree Save is recorded as well",
         seeded({{'T', Do::load}, {'T', Do::save_tree, {}, {{u"alice", kAlice}, {u"bob", kBob}, {u"dave", {{u"k", {u"v"}}}}}},
                 read('B', RESULT_OK, 2, {{u"dave", {{u"k", {u"v"}}}}})})},
        {"a revision whose records were pruned gives the whole context",
         seeded({commit('A', {added(u"alice", u"n", u"1")}), commit('A', {added(u"alice", u"n", u"2")}),
                 commit('A', {added(u"bob", u"n", u"3")}),
                 read('B', RESULT_OK, 4,
                      {{u"alice", {{u"color", {u"blue"}}, {u"size", {u"L"}}, {u"n", {u"1", u"2"}}}},
                       {u"bob", {{u"x", {u"1"}}, {u"n", {u"3"}}}}},
                      {}, true),
                 // The newest two revisions' records are kept.
                 from(2, read('B', RESULT_OK, 4,
                              {{u"alice", {{u"color", {u"blue"}}, {u"size", {u"L"}}, {u"n", {u"1", u"2"}}}},
                               {u"bob", {{u"x", {u"1"}}, {u"n", {u"3"}}}}})),
                 from(3, read('B', RESULT_OK, 4, {{u"bob", {{u"x", {u"1"}}, {u"n", {u"3"}}}}}))}),
         2},
        {"an instance that only commits stays current however much is pruned",
         seeded({commit('A', {added(u"alice", u"n", u"1")}), commit('A', {added(u"alice", u"n", u"2")}),
                 commit('A', {added(u"alice", u"n", u"3")}), read('A', kNo, 4)}),
         1},
        {"a commit that clears the context and fills it again is read whole",
         seeded({commit('A', {{USERPROFILE_CONTEXT_CLEARED, u""}, added(u"carol", u"k", u"v")}),
                 read('B', RESULT_OK, 2, {{u"carol", {{u"k", {u"v"}}}}}, {}, true), read('A', kNo, 2)})},
        {"of two commits that clear the context the later wins whole",
         seeded({commit('A', {{USERPROFILE_CONTEXT_CLEARED, u""}, added(u"alice", u"k", u"a"), added(u"carol", u"k", u"a")}),
                 commit('B', {{USERPROFILE_CONTEXT_CLEARED, u""}, added(u"alice", u"k", u"b"), added(u"dave", u"k", u"b")}),
                 read('A', RESULT_OK, 3, {{u"alice", {{u"k", {u"b"}}}}, {u"dave", {{u"k", {u"b"}}}}}, {}, true)})},
        {"a revision the context never had gives the whole context",
         seeded({from(9, read('B', RESULT_OK, 1, {{u"alice", kAlice}, {u"bob", kBob}}, {}, true))})},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Contexts are named `synca`, `syncb` and so on. A name shared by two cases would let the
        // first one's revisions and users leak into the second.
        const std::u16string context = u"sync" + std::u16string(1, static_cast<char16_t>(u'a' + serial++));
        // Set anew for each case, before its instances are made, so that a number chosen by a
        // pruning case is replaced before the next case runs.
        set_variable("CF_USERPROFILE_KEPT_REVISIONS",
                     c.kept ? std::optional<std::string>(std::to_string(*c.kept)) : std::nullopt);
        // The instances live until the case ends, so each keeps its loaded revision and the memory
        // of its own commits between steps.
        std::map<char, Station> stations;
        std::map<char, uint64_t> last;
        int index = 0;
        for (const SyncStep& step : c.steps) {
            // Counts from 0 and includes the four seeding steps, so in a seeded case `step 4` is
            // the first one the case itself lists.
            SCOPED_TRACE("step " + std::to_string(index++));
            auto found = stations.find(step.station);
            // An instance is made at the first step that names it, which is how 'C' comes to a
            // context already committed without having loaded it. 'T' is made without change sets,
            // so it can save trees but a `commit` step for it would answer RESULT_NO_INTERFACE.
            if (found == stations.end())
                found = stations.emplace(step.station, Station(new_instance(), step.station != 'T')).first;
            Station& station = found->second;
            // A fatal assertion returns from the whole function, so the remaining cases are not
            // run either.
            ASSERT_TRUE(station.usable()) << "the source does not answer the sync extension";
            switch (step.act) {
            case Do::load: EXPECT_EQ(station.load(context), step.result) << failure_lines(); break;
            // Fatal, unlike the check on Load: without this commit every later revision number in
            // the case would be off, and the failures would only mislead.
            case Do::commit: ASSERT_EQ(station.commit(context, step.records), RESULT_OK) << failure_lines(); break;
            case Do::save_tree: ASSERT_EQ(station.save_tree(context, step.tree), RESULT_OK) << failure_lines(); break;
            case Do::read: {
                const ChangesRead got = station.read_changes(context, step.from_last ? last[step.station] : step.from);
                EXPECT_EQ(got.result, step.result) << describe(got) << failure_lines();
                // A successful read hands out a users' tree even when it has no one to list, as
                // when a commit only removed bob. The removed list differs: with no one removed
                // its variant stays empty.
                if (got.result == RESULT_OK) {
                    EXPECT_EQ(got.revision, step.revision) << describe(got);
                    EXPECT_FALSE(got.users_empty) << "an answer holds the users' tree, empty or not";
                    EXPECT_TRUE(same_users(step.users, got.users));
                    EXPECT_EQ(got.removed, step.removed) << describe(got);
                    EXPECT_EQ(got.removed_empty, step.removed.empty());
                    EXPECT_EQ(got.whole, step.whole) << describe(got);
                    // Kept for a later from_last step, which then expects only what was committed
                    // after this answer.
                    last[step.station] = got.revision;
                } else {
                    // An answer of nothing new still carries a revision, and it can move forward:
                    // after A's own commit of revision 2, A reads from 1 and gets kNo with 2.
                    // Remembering it keeps from_last steps from starting too early.
                    if (got.result == kNo) {
                        EXPECT_EQ(got.revision, step.revision) << describe(got);
                        last[step.station] = got.revision;
                    }
                    // Without news neither variant may be filled, whether the answer is kNo or
                    // RESULT_NO_DATA.
                    EXPECT_TRUE(got.users_empty);
                    EXPECT_TRUE(got.removed_empty);
                }
                break;
            }
            }
        }
    }
}

// Crosses the limit on listed users in a single commit, then checks that the next small commit is
// reported by user again.
void SourceTest::check_a_commit_of_many_users_is_read_whole()
{
    Station seed(new_instance());
    Station reader(new_instance());
    ASSERT_TRUE(made_and_loaded(seed, reader, u"many"));
    // More users than the records list: the revision is recorded as whole.
    std::vector<Record> records;
    // Starts with alice, whom the large commit does not name: a whole answer holds the context as
    // it stands, so 1002 users are expected after adding 1001.
    Users expected{{u"alice", {{u"k", {u"v"}}}}};
    for (int i = 0; i < 1001; ++i) {
        const std::u16string user = numbered(u"u", i);
        records.push_back(added(user.c_str(), u"k", u"v"));
        expected[user] = {{u"k", {u"v"}}};
    }
    ASSERT_EQ(seed.commit(u"many", records), RESULT_OK);
    const ChangesRead got = reader.read_changes(u"many");
    EXPECT_EQ(got.result, RESULT_OK);
    // Only one commit lies between the reader's revision 1 and the store's 2, so the size of that
    // commit alone makes the answer whole, not pruning.
    EXPECT_TRUE(got.whole);
    EXPECT_EQ(got.revision, 2u);
    EXPECT_TRUE(same_users(expected, got.users));
    // A commit of a few users after it is listed again.
    ASSERT_EQ(seed.commit(u"many", {added(u"alice", u"k", u"w")}), RESULT_OK);
    // Starts after the large revision. Starting from 1 would span it, and a listing of alice alone
    // could not be expected.
    const ChangesRead next = reader.read_changes(u"many", got.revision);
    EXPECT_EQ(next.result, RESULT_OK);
    EXPECT_FALSE(next.whole);
    EXPECT_TRUE(same_users({{u"alice", {{u"k", {u"v", u"w"}}}}}, next.users));
}

void SourceTest::check_revision_records_are_pruned()
{
    // Set before the instance is made, so the whole life of the instance runs under this number.
    set_variable("CF_USERPROFILE_KEPT_REVISIONS", "5");
    Station a(new_instance());
    ASSERT_TRUE(a.usable());
    // The context is new, so the first commit makes revision 1 and the last of the forty makes
    // revision 40.
    ASSERT_EQ(a.load(u"plant1"), RESULT_NO_DATA);
    // Each round adds a different value, since a commit that changes nothing would take no
    // revision. With 5 kept, 40 - 5 = 35 is the pruned revision; its own record stays, so the
    // records run from 35 to 40, which is 6.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"alice", u"k", numbered(u"v", i)}}), RESULT_OK);
    // The record at the pruned revision stays: it tells which commit that revision is.
    EXPECT_EQ(stored_revision_records(), (std::vector<std::string>{"40 35", "35 40 6", "5"}));
}

// The callers supply what depends on the store: `downgrade` rewrites it to the earlier form and
// `check_migrated` inspects it after a Load. What is checked here is that profiles, the revision
// count and listing by user all survive that.
void SourceTest::check_a_store_of_the_previous_version_keeps_profiles_and_revisions(
    const std::function<void()>& downgrade, const std::function<void()>& check_migrated)
{
    {
        // Both stations go out of scope before `downgrade` runs, so neither instance is still
        // there while the store is rewritten.
        Station a(new_instance());
        Station b(new_instance());
        ASSERT_TRUE(made_and_loaded(a, b, u"plant1"));
        // Brings the context to revision 2, with alice from the first commit and bob from the
        // second.
        ASSERT_EQ(a.commit(u"plant1", {added(u"bob", u"k", u"1")}), RESULT_OK);
    }
    downgrade();
    // A fatal assertion inside a callback returns only from that callback, so the test has to look
    // for it and stop itself.
    if (HasFatalFailure()) return;
    Station reader(new_instance());
    Users loaded;
    ASSERT_EQ(reader.load(u"plant1", &loaded), RESULT_OK) << failure_lines();
    EXPECT_TRUE(same_users({{u"alice", {{u"k", {u"v"}}}}, {u"bob", {{u"k", {u"1"}}}}}, loaded));
    // Runs after the first Load by a new instance and before any further commit, so it sees the
    // store as that Load left it.
    check_migrated();
    if (HasFatalFailure()) return;
    Station writer(new_instance());
    ASSERT_EQ(writer.load(u"plant1"), RESULT_OK);
    ASSERT_EQ(writer.commit(u"plant1", {added(u"carol", u"k", u"2")}), RESULT_OK);
    // The reader loaded at revision 2, before carol was committed, so carol alone must be listed.
    const ChangesRead read = reader.read_changes(u"plant1");
    EXPECT_EQ(read.result, RESULT_OK) << describe(read);
    EXPECT_FALSE(read.whole) << describe(read);
    // Two commits before the downgrade and one after: a count that had started again would give 1.
    EXPECT_EQ(read.revision, 3u);
    EXPECT_TRUE(same_users({{u"carol", {{u"k", {u"2"}}}}}, read.users)) << describe(read);
}

// `keep` stores a copy of the store and `take_back` returns to it while the instances live on. The
// copy has revision 1; b then sees revision 2 with alice/lost, the store goes back to 1, and c's
// commit becomes a different revision 2. The answer to b must replace all it knows, since a list
// of changes could not withdraw alice/lost.
void SourceTest::check_a_store_taken_back_to_an_older_copy_is_read_whole(const std::function<void()>& keep,
                                                                          const std::function<void()>& take_back)
{
    Station a(new_instance());
    Station b(new_instance());
    Station c(new_instance());
    ASSERT_TRUE(made_and_loaded(a, b, u"plant1"));
    keep();
    if (HasFatalFailure()) return;
    ASSERT_EQ(a.commit(u"plant1", {added(u"alice", u"lost", u"1")}), RESULT_OK);
    const ChangesRead seen = b.read_changes(u"plant1");
    ASSERT_EQ(seen.result, RESULT_OK) << describe(seen) << failure_lines();
    // From here on b holds a revision that the older copy never had.
    ASSERT_EQ(seen.revision, 2u);

    take_back();
    if (HasFatalFailure()) return;
    // c loads only after the store went back, so its commit builds on the older copy and takes
    // number 2 again.
    ASSERT_EQ(c.load(u"plant1"), RESULT_OK) << failure_lines();
    ASSERT_EQ(c.commit(u"plant1", {added(u"bob", u"new", u"1")}), RESULT_OK) << failure_lines();

    // Revision 2 is another commit now: by its number alone, nothing would have changed.
    EXPECT_EQ(b.wait(u"plant1", seen.revision, 0), RESULT_OK) << failure_lines();
    const ChangesRead got = b.read_changes(u"plant1", seen.revision);
    EXPECT_EQ(got.result, RESULT_OK) << describe(got) << failure_lines();
    EXPECT_TRUE(got.whole) << describe(got);
    EXPECT_EQ(got.revision, 2u);
    // alice/lost must be gone, which shows that the users come from the store as it is now and not
    // from anything b read earlier.
    EXPECT_TRUE(same_users({{u"alice", {{u"k", {u"v"}}}}, {u"bob", {{u"new", {u"1"}}}}}, got.users)) << describe(got);
    // From then on it is read by revision again.
    ASSERT_EQ(c.commit(u"plant1", {added(u"carol", u"k", u"1")}), RESULT_OK);
    // c's second commit is revision 3. Reading from the 2 just answered must list carol alone, so
    // one whole answer is enough to get b back in step.
    const ChangesRead next = b.read_changes(u"plant1", got.revision);
    EXPECT_EQ(next.result, RESULT_OK) << describe(next);
    EXPECT_FALSE(next.whole);
    EXPECT_TRUE(same_users({{u"carol", {{u"k", {u"1"}}}}}, next.users)) << describe(next);
}

// The station that reads, b, has committed revisions the store no longer has. Leaving out its own
// commits by number alone would hide the commits that took those numbers over.
void SourceTest::check_a_station_whose_own_commits_were_taken_back_reads_whole(const std::function<void()>& keep,
                                                                              const std::function<void()>& take_back)
{
    // Its own commit lost, and the number handed to another commit; then lost while it goes on
    // committing.
    for (const bool commits_after : {false, true}) {
        SCOPED_TRACE(commits_after ? "it commits again after the store went back" : "another station's commits");
        // Each round needs a context the store has not held, because made_and_loaded expects its
        // first Load to find nothing.
        const std::u16string context = commits_after ? u"plant4" : u"plant3";
        Station a(new_instance());
        Station b(new_instance());
        Station c(new_instance());
        ASSERT_TRUE(made_and_loaded(a, b, context));
        keep();
        if (HasFatalFailure()) return;
        ASSERT_EQ(a.commit(context, {added(u"x", u"k", u"1")}), RESULT_OK);
        ASSERT_EQ(b.commit(context, {added(u"bob", u"k", u"1")}), RESULT_OK);
        take_back();
        if (HasFatalFailure()) return;
        // Neither x nor bob belongs here, as both were committed after the copy was kept.
        Users expected{{u"alice", {{u"k", {u"v"}}}}};
        if (commits_after) {
            ASSERT_EQ(b.commit(context, {added(u"erin", u"k", u"1")}), RESULT_OK);
            // erin is b's own commit and is expected all the same: a whole answer leaves no one
            // out, unlike a list of changes.
            expected[u"erin"] = {{u"k", {u"1"}}};
        }
        ASSERT_EQ(c.load(context), RESULT_OK);
        for (const char16_t* user : {u"carol", u"dave"}) {
            ASSERT_EQ(c.commit(context, {added(user, u"k", u"2")}), RESULT_OK);
            expected[user] = {{u"k", {u"2"}}};
        }
        // Revision 0 asks from the loaded revision, and the timeout of 0 means the news must be
        // found at once, without waiting.
        EXPECT_EQ(b.wait(context, 0, 0), RESULT_OK) << failure_lines();
        const ChangesRead got = b.read_changes(context);
        EXPECT_EQ(got.result, RESULT_OK) << describe(got) << failure_lines();
        EXPECT_TRUE(got.whole) << describe(got);
        EXPECT_TRUE(same_users(expected, got.users)) << describe(got);
    }
}

// The context disappears from the store twice while one instance keeps its memory of it. The
// answer must be an empty whole context, so that a caller drops the users it still holds.
void SourceTest::check_a_context_taken_back_to_before_it_was_made_reads_empty(const std::function<void()>& keep,
                                                                             const std::function<void()>& take_back)
{
    const std::u16string context = u"plant5";
    Station a(new_instance());
    keep();
    if (HasFatalFailure()) return;
    // The load comes after `keep`, so the copy is of a store that does not have this context yet.
    ASSERT_EQ(a.load(context), RESULT_NO_DATA);
    ASSERT_EQ(a.commit(context, {added(u"x", u"k", u"1")}), RESULT_OK);
    // Takes the station to revision 2, higher than the context gets again later in this test.
    ASSERT_EQ(a.commit(context, {added(u"y", u"k", u"1")}), RESULT_OK);
    take_back();
    if (HasFatalFailure()) return;
    // Keeps a copy of the store without the context, so that the next `take_back` undoes the
    // commit of z as well.
    keep();
    if (HasFatalFailure()) return;
    // Made again, at revision 1: the store is behind the 2 this station committed.
    ASSERT_EQ(a.commit(context, {added(u"z", u"k", u"1")}), RESULT_OK);
    take_back();
    if (HasFatalFailure()) return;
    EXPECT_EQ(a.wait(context, 1, 0), RESULT_OK) << failure_lines();
    const ChangesRead got = a.read_changes(context, 1);
    // RESULT_OK and not RESULT_NO_DATA, although the store lacks the context: this station had
    // known it at a revision, unlike the table case in which a station never saw it.
    EXPECT_EQ(got.result, RESULT_OK) << describe(got) << failure_lines();
    EXPECT_TRUE(got.whole) << describe(got);
    EXPECT_TRUE(got.users.empty()) << describe(got);
}

// `fault` breaks and mends the store and names the trace lines a failed read and a failed wait
// must leave. A failed call must not move the revision: the same question from 1 has to give bob
// once the store works again.
void SourceTest::check_a_failing_store_fails_read_and_wait_and_counts_nothing(const StoreFault& fault)
{
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(made_and_loaded(a, b, u"plant1"));
    // Optional, and given the reading station once it has loaded, for faults that need something
    // done at that point.
    if (fault.after_load) fault.after_load(b);
    // Committed before the fault, so that there is news to miss: a failure taken for nothing
    // changed would show up as kNo.
    ASSERT_EQ(a.commit(u"plant1", {added(u"bob", u"k", u"v")}), RESULT_OK);

    fault.make();
    if (HasFatalFailure()) return;
    // Emptied before each call, so that the line looked for can only come from that call.
    trace->clear();
    const ChangesRead failed = b.read_changes(u"plant1", 1);
    EXPECT_EQ(failed.result, RESULT_FAIL);
    EXPECT_EQ(failed.revision, 1u) << "the revision stays where it was";
    EXPECT_TRUE(failed.users_empty && failed.removed_empty);
    EXPECT_TRUE(failure_traced(fault.read_line));
    trace->clear();
    // Must report the failure as such; running out the two seconds and answering kNo would hide it
    // from the caller.
    EXPECT_EQ(b.wait(u"plant1", 1, 2000), RESULT_FAIL);
    EXPECT_TRUE(failure_traced(fault.wait_line));

    fault.mend();
    if (HasFatalFailure()) return;
    // Asks from 1 again. If the failed read had counted revision 2 as delivered, bob would be
    // missing here.
    const ChangesRead read = b.read_changes(u"plant1", 1);
    EXPECT_EQ(read.result, RESULT_OK) << describe(read);
    EXPECT_EQ(read.revision, 2u);
    EXPECT_TRUE(same_users({{u"bob", {{u"k", {u"v"}}}}}, read.users));
    EXPECT_EQ(b.wait(u"plant1", 1, 2000), RESULT_OK);
}

// Expects a store already holding Plant1 in the older form when it is called, since the first Load
// must answer RESULT_OK with these profiles. `check_migrated` then looks at the store itself.
void SourceTest::check_a_store_of_version_two_is_migrated(const std::function<void()>& check_migrated)
{
    // bob has a key without values, which must come through as a key with an empty list instead of
    // vanishing.
    const Users before{{u"alice", {{u"color", {u"blue"}}}}, {u"bob", {{u"k", {}}}}};
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(a.usable() && b.usable());
    Users loaded;
    ASSERT_EQ(a.load(u"Plant1", &loaded), RESULT_OK);
    EXPECT_TRUE(same_users(before, loaded));
    // b loads before the commit below, so its read from the loaded revision has to report that
    // commit.
    ASSERT_EQ(b.load(u"Plant1"), RESULT_OK);
    check_migrated();
    if (HasFatalFailure()) return;

    // The migrated context takes revisions from its first commit on; alice's only key goes, and
    // she with it.
    ASSERT_EQ(a.commit(u"Plant1", {{USERPROFILE_VALUE_REMOVED, u"alice", u"color", u"blue"},
                                   {USERPROFILE_KEY_DROPPED, u"alice", u"color"}}),
              RESULT_OK);
    const ChangesRead read = b.read_changes(u"Plant1");
    EXPECT_EQ(read.result, RESULT_OK) << describe(read);
    // The first commit is numbered 1, so a migrated context begins at 0 like one that has had no
    // commit.
    EXPECT_EQ(read.revision, 1u);
    // bob was not touched and alice is gone, so the tree is empty. alice is reported as removed
    // although no record said so; losing her last key was enough.
    EXPECT_TRUE(same_users({}, read.users));
    EXPECT_EQ(read.removed, std::vector<std::u16string>{u"alice"});
    EXPECT_EQ(b.wait(u"Plant1", 0, 1000), RESULT_OK);
}

// Takes the names of the two operations because the trace must show the one that refused the call.
void SourceTest::check_sync_refuses_bad_input(const char* read_operation, const char* wait_operation)
{
    Station station(new_instance());
    ASSERT_TRUE(station.usable());
    // `plant1` is accepted by Load here, so in the cases that use it the missing argument is the
    // only reason to refuse.
    ASSERT_EQ(station.load(u"plant1"), RESULT_NO_DATA);
    // Called directly, since Station::read_changes passes every argument and could not leave one
    // out. The station owns the interface and must outlive its use.
    IUserProfileSourceSync* sync = station.sync();
    struct Case {
        const char* name;
        const char16_t* context;
        // False passes a null pointer in that argument's place.
        bool revision, users, removed, whole;
    };
    const Case cases[] = {
        {"no context name", nullptr, true, true, true, true},
        {"an empty context name", u"", true, true, true, true},
        {"no revision", u"plant1", false, true, true, true},
        {"no users variant", u"plant1", true, false, true, true},
        {"no removed-users variant", u"plant1", true, true, false, true},
        {"no whole-context flag", u"plant1", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value that no part of this test produces, so a refused call that wrote to the revision
        // would be noticed.
        uint64_t revision = 7;
        cf::unique_variant users;
        cf::unique_variant removed;
        bool whole = true;
        trace->clear();
        EXPECT_EQ(sync->ReadChanges(c.context != nullptr ? CfCreateString(c.context) : nullptr,
                                    c.revision ? &revision : nullptr, c.users ? users.get() : nullptr,
                                    c.removed ? removed.get() : nullptr, c.whole ? &whole : nullptr),
                  RESULT_INVALID_ARG);
        EXPECT_TRUE(failure_traced({read_operation}));
        EXPECT_EQ(revision, 7u);
        EXPECT_EQ(users.vt(), CF_VT_EMPTY);
        EXPECT_EQ(removed.vt(), CF_VT_EMPTY);
        // WaitForChange has none of the output arguments, so only the two bad names apply to it.
        // The null test comes first because the second one dereferences the name.
        if (c.context == nullptr || *c.context == u'\0') {
            trace->clear();
            EXPECT_EQ(sync->WaitForChange(c.context != nullptr ? CfCreateString(c.context) : nullptr, 0, 10),
                      RESULT_INVALID_ARG);
            EXPECT_TRUE(failure_traced({wait_operation}));
        }
    }
}

// Runs through timeouts, own commits, commits made before and during a wait, several waits on one
// instance, and other calls during a wait. `revision` is carried from one part to the next, so
// each wait starts after everything b has read.
void SourceTest::check_waits_wake_for_other_instances_commits(const char* label)
{
    Station seed(new_instance());
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(seed.usable() && a.usable() && b.usable());
    const std::u16string context = u"waits";
    ASSERT_EQ(seed.load(context), RESULT_NO_DATA);
    ASSERT_EQ(seed.commit(context, {added(u"alice", u"k", u"v")}), RESULT_OK);
    ASSERT_EQ(a.load(context), RESULT_OK);
    ASSERT_EQ(b.load(context), RESULT_OK);

    // Nothing new: the wait runs out.
    {
        const auto start = Clock::now();
        EXPECT_EQ(b.wait(context, 0, 200), kNo);
        const double waited = milliseconds_between(start, Clock::now());
        // One millisecond below the 200 asked for, to allow for rounding in the timer. The upper
        // bound only catches a wait that overruns badly.
        EXPECT_GE(waited, 199.0);
        EXPECT_LT(waited, 10000.0);
    }
    // Own commits are not news.
    ASSERT_EQ(a.commit(context, {added(u"alice", u"k", u"own")}), RESULT_OK);
    EXPECT_EQ(a.wait(context, 0, 150), kNo);
    // A commit made before the call counts, and a wait from after it finds nothing.
    EXPECT_EQ(b.wait(context, 0, 10000), RESULT_OK);
    const ChangesRead read = b.read_changes(context);
    ASSERT_EQ(read.result, RESULT_OK);
    // Starts from the revision just read, with no commit since, so it must run out.
    EXPECT_EQ(b.wait(context, read.revision, 100), kNo);

    // Woken by another's commit while waiting: how long after the commit returned.
    std::vector<double> latencies;
    uint64_t revision = read.revision;
    for (int round = 0; round < 10; ++round) {
        // Atomic because this thread reads it while the waiter may be writing. `woke_at` and
        // `waited` are plain and are read only after join().
        std::atomic<bool> woke{false};
        Clock::time_point woke_at;
        CFRESULT waited = RESULT_FAIL;
        // Captures locals by reference, so the thread must be joined before they go. That is why
        // only EXPECT checks stand between here and join(): an ASSERT would return with the thread
        // still joinable, and its destructor would end the program.
        std::thread waiter([&] {
            waited = b.wait(context, revision, 20000);
            woke_at = Clock::now();
            woke = true;
        });
        // Gives the waiter time to get into its wait. Should it be slower, the commit counts as
        // made before the call and the wait still answers RESULT_OK.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_FALSE(woke.load()) << "woken before any commit";
        // Gives r0 to r9, a new value each round, as a commit that changes nothing makes no
        // revision and would wake no one.
        std::u16string value = u"r";
        value.push_back(static_cast<char16_t>(u'0' + round));
        EXPECT_EQ(a.commit(context, {added(u"alice", u"k", value.c_str())}), RESULT_OK);
        const auto committed_at = Clock::now();
        waiter.join();
        EXPECT_EQ(waited, RESULT_OK);
        // The waiter can wake before commit() has returned, which gives a negative difference;
        // that counts as 0.
        latencies.push_back(std::max(0.0, milliseconds_between(committed_at, woke_at)));
        const ChangesRead next = b.read_changes(context, revision);
        EXPECT_EQ(next.result, RESULT_OK);
        // Moves on past this round's commit; otherwise the next wait would return at once and fail
        // the check that nothing woke it early.
        revision = next.revision;
    }
    const Spread spread = spread_of(latencies);
    std::printf("figure: %s WaitForChange wake-up after another instance's commit: median %.1f ms, largest %.1f ms "
                "(10 rounds)\n",
                label, spread.median, spread.largest);
    EXPECT_LT(spread.largest, 5000.0) << "a generous bound; the goal (100 ms) is the benchmark's";

    // Many waits at once on one instance, all woken by one commit.
    {
        constexpr int kWaiters = 4;
        std::vector<std::thread> waiters;
        // Sized before the threads start, so each writes its own element and the vector never
        // reallocates under them.
        std::vector<CFRESULT> results(kWaiters, RESULT_FAIL);
        // The index is captured by value, because the loop changes it while the threads are
        // starting.
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = b.wait(context, revision, 20000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(a.commit(context, {added(u"alice", u"k", u"many")}), RESULT_OK);
        // The results may be read only after all the joins.
        for (auto& waiter : waiters) waiter.join();
        for (const CFRESULT result : results) EXPECT_EQ(result, RESULT_OK);
        revision = b.read_changes(context, revision).revision;
    }

    // A wait holds up nothing else of its instance: Load, commits and reads go on meanwhile,
    // and its own commits do not end it.
    {
        std::atomic<bool> done{false};
        CFRESULT waited = RESULT_FAIL;
        std::thread waiter([&] {
            // Long enough for the commit, read and Load below to finish well before it ends, so
            // `done` still being false shows they were not held up.
            waited = b.wait(context, revision, 1500);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(b.commit(context, {added(u"bob", u"k", u"own")}), RESULT_OK);
        // The only commit since `revision` is b's own, so the read finds nothing new, and for the
        // same reason the wait must run to its timeout.
        EXPECT_EQ(b.read_changes(context, revision).result, kNo);
        EXPECT_EQ(b.load(context), RESULT_OK);
        EXPECT_FALSE(done.load()) << "the other operations waited for the wait to end";
        waiter.join();
        EXPECT_EQ(waited, kNo);
    }
}

}  // namespace source_test
