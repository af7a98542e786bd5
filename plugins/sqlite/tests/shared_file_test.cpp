// Several hosts on one file: each commit applies only that host's own changes since it last
// loaded or committed, so that no host undoes what another committed meanwhile. The cases are
// those every data source passes (plugins/common/tests/shared_cases.cpp).
#include "plugins/sqlite/tests/sqlite_fixture.h"

namespace sqlite_test {
namespace {

TEST_F(SqliteSourceTest, HostsSharingAFileKeepEachOthersChanges)
{
    check_hosts_keep_each_others_changes();
}

TEST_F(SqliteSourceTest, HostsSeeEachOthersCommitsAfterARefresh)
{
    check_hosts_see_each_others_commits_after_a_refresh();
}

TEST_F(SqliteSourceTest, AWaitingHostWakesForAnotherHostsCommitOnly)
{
    check_a_waiting_host_wakes_for_another_hosts_commit_only();
}

}  // namespace
}  // namespace sqlite_test
