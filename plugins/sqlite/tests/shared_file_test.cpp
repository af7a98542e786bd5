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

}  // namespace
}  // namespace sqlite_test
