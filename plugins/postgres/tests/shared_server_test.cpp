// Several stations on one database: each commit applies only that station's own changes since it
// last loaded or committed, so that no station undoes what another committed meanwhile. The cases
// are those every data source passes (plugins/common/tests/shared_cases.cpp).
#include "plugins/postgres/tests/postgres_fixture.h"

namespace postgres_test {
namespace {

TEST_F(PostgresSourceTest, StationsSharingADatabaseKeepEachOthersChanges)
{
    check_hosts_keep_each_others_changes();
}

TEST_F(PostgresSourceTest, StationsSeeEachOthersCommitsAfterARefresh)
{
    check_hosts_see_each_others_commits_after_a_refresh();
}

TEST_F(PostgresSourceTest, AWaitingHostWakesForAnotherHostsCommitOnly)
{
    check_a_waiting_host_wakes_for_another_hosts_commit_only();
}

}  // namespace
}  // namespace postgres_test
