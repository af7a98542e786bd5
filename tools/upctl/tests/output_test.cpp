// What upctl prints is all there or the command fails: a write to standard output that fails
// (a full disk, here /dev/full) ends with status 3 and the system's reason.
#include "tools/upctl/tests/upctl_process.h"

#include <filesystem>

namespace upctl_test {
namespace {

constexpr const char* kFullDisk =
    "failed (0x80000000): standard output could not be written: No space left on device";

TEST(OutputTest, AFailedWriteToStandardOutputFailsTheCommand)
{
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    TempFolder folder;
    const std::string db = folder.file("profiles.db");
    // Enough to fill any buffer, so that the failure shows before the last flush too.
    Args big = {"--db", db, "add", "alice", "color"};
    for (int i = 0; i < 2000; ++i) big.push_back("value " + std::to_string(i) + std::string(40, 'x'));
    ASSERT_TRUE(succeeds(run_upctl(big)));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "bob", "size", "M"})));

    struct Case {
        Args args;
        std::string input;
    };
    const Case cases[] = {
        {{"read", "bob", "size"}, {}},
        {{"read", "alice", "color"}, {}},
        {{"show", "bob"}, {}},
        {{"show", "alice", "--json"}, {}},
        {{"export"}, {}},
        {{"export", "--json"}, {}},
        {{"--help"}, {}},
        {{"shell"}, "read bob size\n"},
        {{"shell"}, "show alice\nadd carol size S\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Args args = {"--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Start start;
        start.stdout_to = "/dev/full";
        EXPECT_TRUE(fails_with(run_upctl_as(start, args, c.input), 3, kFullDisk));
    }
    // The shell's change is committed all the same: only its output was lost.
    EXPECT_TRUE(prints_lines(run_upctl({"--db", db, "read", "carol", "size"}), {"S"}));
    // Commands that print nothing do not fail for it.
    Start start;
    start.stdout_to = "/dev/full";
    EXPECT_TRUE(succeeds(run_upctl_as(start, {"--db", db, "add", "bob", "size", "L"})));
}

}  // namespace
}  // namespace upctl_test
