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

}  // namespace
}  // namespace postgres_test
