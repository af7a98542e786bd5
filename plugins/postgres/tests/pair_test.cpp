// Stations on a primary and its streaming standby (with_standby_pair.sh), through a failover
// that loses the newest commits: the standby, promoted, hands out their revision numbers again.
// A station that had seen one of the lost revisions must be given the new primary's profiles
// by its next refresh, not be told that nothing changed.
#include <cstdlib>
#include <string>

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

class StandbyPairTest : public PostgresSourceTest {
protected:
    void SetUp() override
    {
        const char* program = std::getenv("CF_TEST_PAIR_CONTROL");
        if (program == nullptr || *program == '\0') GTEST_SKIP() << "no standby pair: run through with_standby_pair.sh";
        PostgresSourceTest::SetUp();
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

    ASSERT_TRUE(control("stop-primary"));
    ASSERT_TRUE(control("promote"));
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

}  // namespace
}  // namespace postgres_test
