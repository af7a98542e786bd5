// A restore by rename (`cp backup.db r.db.new && mv r.db.new r.db`) while a watch and a shell
// hold the old file open: both notice the new file, open it, read the context afresh and say so.
#include "tools/upctl/tests/upctl_process.h"

#include <filesystem>

#ifndef _WIN32
#include <signal.h>
#endif

namespace upctl_test {
namespace {

using nlohmann::json;

class RestoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "Windows renames no file over one that is open";
#endif
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Blue"})));
        std::filesystem::copy_file(db, backup);
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "set", "alice", "color", "Red"})));
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "bob", "size", "M"})));
    }
    void restore_by_rename() const
    {
        std::filesystem::copy_file(backup, db + ".new");
        std::filesystem::rename(db + ".new", db);
    }

    TempFolder folder;
    std::string db = folder.file("r.db");
    std::string backup = folder.file("backup.db");
    std::string err = folder.file("err");
    const std::string notice = "CUserProfileSqliteSource::ReadChanges, database " + db +
                               ": notice: another file has taken the name of the one in use (a restore by rename?): "
                               "opened again, the context is read afresh";
};

#ifndef _WIN32
TEST_F(RestoreTest, AWatchPrintsTheRestoredStateAndLaterCommits)
{
    Piped watch({"--db", db, "watch"}, err);
    ASSERT_TRUE(watch.started());
    // The watch has loaded once it prints a change.
    for (int round = 0; watch.out.empty() && round < 100; ++round) {
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "carol", "k", "v" + std::to_string(round)})));
        (void)watch.read_until("\n", 300);
    }
    (void)watch.read_until("never printed", 500);
    watch.out.clear();

    restore_by_rename();
    ASSERT_TRUE(watch.read_until("bob (removed)\n")) << watch.out;
    EXPECT_NE(watch.out.find("alice\n  color\n    Blue\n"), std::string::npos) << watch.out;
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "dave", "k", "v"})));
    EXPECT_TRUE(watch.read_until("dave\n  k\n    v\n")) << watch.out;
    watch.signal(SIGTERM);
    (void)watch.finish();
    // The watch reads the commit records first: that call meets the new file.
    const std::string listing_notice =
        "CUserProfileSqliteSource::ReadRevisions" + notice.substr(std::string("CUserProfileSqliteSource::ReadChanges").size());
    EXPECT_EQ(message_lines(read_file(err)), std::vector<std::string>{listing_notice});
    EXPECT_NE(watch.out.find("behind: "), std::string::npos) << watch.out;
}

TEST_F(RestoreTest, AShellCommitsIntoTheRestoredFile)
{
    Piped shell({"--db", db, "shell"}, err);
    ASSERT_TRUE(shell.started());
    shell.send("add erin k v\ncommit\nread erin k\n");
    ASSERT_TRUE(shell.read_until("v\n"));
    restore_by_rename();
    shell.send("add dave k v\ncommit\nexport\n");
    const int status = shell.finish();
    EXPECT_EQ(status, 0) << read_file(err);
    // The restored file with the shell's change on top; what it committed to the old file went
    // with that file.
    EXPECT_EQ(exported_users(db), json({{"alice", {{"color", {"Blue"}}}}, {"dave", {{"k", {"v"}}}}}));
    EXPECT_EQ(shell.out, "v\nalice\n  color\n    Blue\ndave\n  k\n    v\n");
    const std::vector<std::string> messages = message_lines(read_file(err));
    ASSERT_EQ(messages.size(), 1u) << read_file(err);
    EXPECT_NE(messages.front().find(": notice: another file has taken the name of the one in use"), std::string::npos)
        << messages.front();
}
#endif

}  // namespace
}  // namespace upctl_test
