// Stations on a primary and its streaming standby (with_standby_pair.sh), through a failover
// that loses the newest commits: the standby, promoted, hands out their revision numbers again.
// A station that had seen one of the lost revisions must be given the new primary's profiles
// by its next refresh, not be told that nothing changed; and so at each later failover, also one
// that comes after such a whole answer.
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugins/postgres/tests/postgres_fixture.h"
#include "userprofile/userprofile.h"

namespace postgres_test {
namespace {

using support::Str;
using Sync = cf::com_ptr<VizAru::IUserProfileSync>;

Sync sync_of(const Host& host)
{
    Sync sync;
    EXPECT_EQ(host->QueryInterface(&IID_IUserProfileSync, sync.put_void()), RESULT_OK);
    return sync;
}

// The pair's control program; false (with a test failure) when it fails.
bool control(const char* step)
{
    const char* program = std::getenv("CF_TEST_PAIR_CONTROL");
    const int status = program != nullptr ? std::system((std::string(program) + ' ' + step).c_str()) : -1;
    EXPECT_EQ(status, 0) << "the pair's control program failed at " << step;
    return status == 0;
}

// Whether a failover left the new primary without a standby: the next test makes one first.
bool g_without_standby = false;

// Stops the primary and promotes the standby: the roles swap, and no standby is left.
bool fail_over()
{
    g_without_standby = true;
    return control("stop-primary") && control("promote");
}

// The old primary made afresh as the new one's standby, streaming.
bool rejoin()
{
    if (!control("rejoin")) return false;
    g_without_standby = false;
    return true;
}

class StandbyPairTest : public PostgresSourceTest {
protected:
    void SetUp() override
    {
        const char* program = std::getenv("CF_TEST_PAIR_CONTROL");
        if (program == nullptr || *program == '\0') GTEST_SKIP() << "no standby pair: run through with_standby_pair.sh";
        if (g_without_standby) {
            ASSERT_TRUE(rejoin());
        }
        PostgresSourceTest::SetUp();
        // The host list names the standby first once the roles have swapped, and a standby that
        // has not replayed the test's new database yet refuses the connection outright.
        ASSERT_TRUE(control("caught-up"));
    }
};

TEST_F(StandbyPairTest, ARefreshAfterAFailoverThatLostCommitsShowsTheNewPrimary)
{
    {
        Host seeding = host_with(u"Plant1");
        ASSERT_EQ(add(seeding, u"Plant1", u"alice", u"k", u"v"), RESULT_OK);
        ASSERT_EQ(seeding->Commit(Str(u"Plant1")), RESULT_OK);
    }
    Host reader = host_with(u"Plant1");
    ASSERT_TRUE(control("caught-up"));
    ASSERT_TRUE(control("cut-replication"));

    // Committed on the primary only: the failover loses them.
    {
        Host writer = host_with(u"Plant1");
        for (const char16_t* user : {u"lost1", u"lost2", u"lost3"}) {
            ASSERT_EQ(add(writer, u"Plant1", user, u"k", u"1"), RESULT_OK);
            ASSERT_EQ(writer->Commit(Str(u"Plant1")), RESULT_OK);
        }
    }
    ASSERT_EQ(sync_of(reader)->Refresh(Str(u"Plant1")), RESULT_OK);
    ASSERT_EQ(read(reader, u"Plant1", u"lost3", u"k"), Values{u"1"});

    ASSERT_TRUE(fail_over());
    // The new primary gives the lost commits' revision numbers to these.
    {
        Host writer = host_with(u"Plant1");
        for (const char16_t* user : {u"new1", u"new2", u"new3"}) {
            ASSERT_EQ(add(writer, u"Plant1", user, u"k", u"2"), RESULT_OK);
            ASSERT_EQ(writer->Commit(Str(u"Plant1")), RESULT_OK) << failure_lines();
        }
    }

    EXPECT_EQ(sync_of(reader)->WaitForChange(Str(u"Plant1"), 5000), RESULT_OK) << failure_lines();
    EXPECT_EQ(sync_of(reader)->Refresh(Str(u"Plant1")), RESULT_OK) << failure_lines();
    for (const char16_t* user : {u"new1", u"new2", u"new3"}) EXPECT_EQ(read(reader, u"Plant1", user, u"k"), Values{u"2"});
    for (const char16_t* user : {u"lost1", u"lost2", u"lost3"}) {
        CFRESULT result = RESULT_OK;
        (void)read(reader, u"Plant1", user, u"k", &result);
        EXPECT_EQ(result, RESULT_NOT_FOUND) << "the station still shows a user the new primary does not have";
    }
    EXPECT_EQ(read(reader, u"Plant1", u"alice", u"k"), Values{u"v"});
}

// One station, as a `upctl shell` holds it, refreshing across two failovers, each of which
// loses commits it had brought in. Its refresh between them answers the whole context (the first
// loss) while the replication is cut again, so that the second loss is told only by the commit
// it remembers under the revision that whole answer gave. Its own uncommitted change stays on
// top throughout and is committed at the end.
TEST_F(StandbyPairTest, AStationRefreshingAcrossFailoversFollowsEachNewPrimary)
{
    {
        Host seeding = host_with(u"Plant1");
        ASSERT_EQ(add(seeding, u"Plant1", u"alice", u"k", u"v"), RESULT_OK);
        ASSERT_EQ(seeding->Commit(Str(u"Plant1")), RESULT_OK);
    }
    Host reader = host_with(u"Plant1");
    const Sync sync = sync_of(reader);
    ASSERT_EQ(add(reader, u"Plant1", u"mine", u"k", u"own"), RESULT_OK);
    // Each user's value tells which commit made it; the users that must be there and those
    // that must not grow as the steps go.
    std::map<std::u16string, std::u16string> present{{u"alice", u"v"}, {u"mine", u"own"}};
    std::set<std::u16string> absent;
    const auto commit_each = [&](const std::vector<std::u16string>& users, const char16_t* value) {
        Host writer = host_with(u"Plant1");
        for (const std::u16string& user : users) {
            ASSERT_EQ(add(writer, u"Plant1", user.c_str(), u"k", value), RESULT_OK);
            ASSERT_EQ(writer->Commit(Str(u"Plant1")), RESULT_OK) << failure_lines();
            present[user] = value;
        }
    };
    const auto refreshed_shows_all = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(sync->Refresh(Str(u"Plant1")), RESULT_OK) << failure_lines();
        for (const auto& [user, value] : present)
            EXPECT_EQ(read(reader, u"Plant1", user.c_str(), u"k"), Values{value}) << "user " << support::utf8(user);
        for (const std::u16string& user : absent) {
            CFRESULT result = RESULT_OK;
            (void)read(reader, u"Plant1", user.c_str(), u"k", &result);
            EXPECT_EQ(result, RESULT_NOT_FOUND) << "the new primary does not hold " << support::utf8(user);
        }
    };
    const auto lost_with_the_failover = [&](const std::vector<std::u16string>& users) {
        for (const std::u16string& user : users) {
            present.erase(user);
            absent.insert(user);
        }
    };

    ASSERT_NO_FATAL_FAILURE(commit_each({u"kept1"}, u"1"));
    ASSERT_NO_FATAL_FAILURE(refreshed_shows_all("by revision, before any failover"));
    ASSERT_TRUE(control("caught-up"));
    ASSERT_TRUE(control("cut-replication"));
    ASSERT_NO_FATAL_FAILURE(commit_each({u"lost1a", u"lost1b"}, u"1"));
    ASSERT_NO_FATAL_FAILURE(refreshed_shows_all("commits the first failover loses"));

    ASSERT_TRUE(fail_over());
    lost_with_the_failover({u"lost1a", u"lost1b"});
    // The lost commits' revision numbers, handed to other commits.
    ASSERT_NO_FATAL_FAILURE(commit_each({u"new1a", u"new1b", u"new1c"}, u"2"));
    ASSERT_TRUE(rejoin());
    ASSERT_TRUE(control("caught-up"));
    ASSERT_TRUE(control("cut-replication"));
    ASSERT_NO_FATAL_FAILURE(commit_each({u"lost2a", u"lost2b", u"lost2c", u"lost2d"}, u"3"));
    EXPECT_EQ(sync->WaitForChange(Str(u"Plant1"), 5000), RESULT_OK) << failure_lines();
    ASSERT_NO_FATAL_FAILURE(refreshed_shows_all("the whole context after the first failover"));

    ASSERT_TRUE(fail_over());
    lost_with_the_failover({u"lost2a", u"lost2b", u"lost2c", u"lost2d"});
    ASSERT_NO_FATAL_FAILURE(commit_each({u"new2a", u"new2b", u"new2c", u"new2d", u"new2e"}, u"4"));
    EXPECT_EQ(sync->WaitForChange(Str(u"Plant1"), 5000), RESULT_OK) << failure_lines();
    ASSERT_NO_FATAL_FAILURE(refreshed_shows_all("the whole context after the second failover"));

    ASSERT_TRUE(rejoin());
    ASSERT_NO_FATAL_FAILURE(commit_each({u"kept2"}, u"5"));
    ASSERT_NO_FATAL_FAILURE(refreshed_shows_all("by revision again"));

    ASSERT_EQ(reader->Commit(Str(u"Plant1")), RESULT_OK) << failure_lines();
    const Host fresh = host_with(u"Plant1");
    for (const auto& [user, value] : present) EXPECT_EQ(read(fresh, u"Plant1", user.c_str(), u"k"), Values{value});
    for (const std::u16string& user : absent) {
        CFRESULT result = RESULT_OK;
        (void)read(fresh, u"Plant1", user.c_str(), u"k", &result);
        EXPECT_EQ(result, RESULT_NOT_FOUND);
    }
}

}  // namespace
}  // namespace postgres_test
