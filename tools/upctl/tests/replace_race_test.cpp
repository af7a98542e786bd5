// Full restores racing each other on one SQLite file: the later commit wins whole.
#include "tools/upctl/tests/replace_race.h"

namespace upctl_test {
namespace {

TEST(ReplaceRaceTest, TwoRestoresAtOnceLeaveExactlyOneOfTheFiles)
{
    const TempFolder folder;
    race_replaces({"--db", folder.file("profiles.db")}, "Default", folder, 40, 20);
}

TEST(ReplaceRaceTest, TwoLargeRestoresAtOnceLeaveExactlyOneOfTheFiles)
{
    const TempFolder folder;
    race_replaces({"--db", folder.file("profiles.db")}, "Default", folder, 1, 20000);
}

}  // namespace
}  // namespace upctl_test
