// An interrupt or termination while upctl prints: the document being written is finished whole
// and the process then ends by that signal; a shell says which uncommitted lines it drops.
#include "tools/upctl/tests/upctl_process.h"

#include <string>
#include <vector>

#include <csignal>

namespace upctl_test {
namespace {

using nlohmann::json;

// Far more than a pipe holds: 2,000 users of 20 keys.
json large_context(const std::string& tag)
{
    json users = json::object();
    for (int u = 0; u < 2000; ++u)
        for (int k = 0; k < 20; ++k)
            users["u" + std::to_string(u)]["k" + std::to_string(k)] = {tag + " " + std::to_string(u) + " " + std::to_string(k)};
    return {{"context", "Default"}, {"users", users}};
}

// The documents of `out`, each a JSON object that ends in a line "}".
std::vector<std::string> documents_of(const std::string& out)
{
    std::vector<std::string> documents;
    std::size_t start = 0;
    for (std::size_t end = out.find("\n}\n"); end != std::string::npos; end = out.find("\n}\n", start)) {
        documents.push_back(out.substr(start, end + 3 - start));
        start = end + 3;
    }
    if (start < out.size()) documents.push_back(out.substr(start));
    return documents;
}

class SignalTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string db = folder.file("profiles.db");
    std::string file = folder.file("large.json");
    std::string err = folder.file("err");
};

// On Windows each signal is the console's Ctrl+Break (Piped::signal).
TEST_F(SignalTest, ASignalWhileADocumentIsWrittenEndsTheProcessAfterIt)
{
    write_file(file, large_context("stored").dump());
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "import", file})));
    struct Case {
        Args args;
        int signal;
        bool json;
    };
    const std::vector<Case> cases = {
        {{"--db", db, "export", "--json"}, SIGINT, true},
        {{"--db", db, "export", "--json"}, SIGTERM, true},
        {{"--db", db, "export"}, SIGTERM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " signal " + std::to_string(c.signal));
        Piped upctl(c.args, err);
        ASSERT_TRUE(upctl.started());
        ASSERT_TRUE(upctl.read_until("u1"));  // the document has begun; the full pipe holds the rest back
        upctl.signal(c.signal);
        const int status = upctl.finish();
        EXPECT_TRUE(Piped::ended_by(status, c.signal)) << status;
        if (c.json) {
            const json whole = json::parse(upctl.out, nullptr, false);
            ASSERT_FALSE(whole.is_discarded()) << "cut after " << upctl.out.size() << " bytes";
            EXPECT_EQ(whole["users"].size(), 2000u);
        } else {
            EXPECT_EQ(upctl.out.back(), '\n');
            EXPECT_EQ(lines_of(upctl.out).size(), 2000u * 41u);
        }
    }
}

TEST_F(SignalTest, WatchEndsAfterTheChangeItIsPrinting)
{
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Blue"})));
    Piped watch({"--db", db, "watch", "--json"}, err);
    ASSERT_TRUE(watch.started());
    // The watch has loaded once it prints a change: small changes until it does.
    for (int round = 0; watch.out.empty() && round < 100; ++round) {
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "set", "alice", "color", "v" + std::to_string(round)})));
        (void)watch.read_until("\n}\n", 300);
    }
    ASSERT_TRUE(watch.read_until("\n}\n"));
    // A change printed late is taken in before the large one.
    (void)watch.read_until("never printed", 500);
    const std::size_t first = watch.out.size();
    write_file(file, large_context("changed").dump());
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "import", file})));
    ASSERT_TRUE(watch.read_until("u1"));
    watch.signal(SIGTERM);
    const int status = watch.finish();
    EXPECT_TRUE(Piped::ended_by(status, SIGTERM)) << status;
    const std::vector<std::string> documents = documents_of(watch.out.substr(first));
    ASSERT_EQ(documents.size(), 1u) << watch.out.size();
    const json change = json::parse(documents.front(), nullptr, false);
    ASSERT_FALSE(change.is_discarded()) << "cut after " << watch.out.size() << " bytes";
    EXPECT_EQ(change["users"].size(), 2000u);
}

// An interrupted shell names what it drops, and the store keeps what was committed.
TEST_F(SignalTest, AnInterruptedShellSaysWhichUncommittedLinesItDrops)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer holds a signal back while the shell waits in read(), until the end of its "
                    "input has come";
#endif
    Piped shell({"--db", db, "shell"}, err);
    ASSERT_TRUE(shell.started());
    shell.send("add alice color Blue\ncommit\nadd bob size M\nremove-key alice color\nread bob size\n");
    ASSERT_TRUE(shell.read_until("M\n"));
    shell.signal(SIGINT);
    const int status = shell.finish();
    EXPECT_TRUE(Piped::ended_by(status, SIGINT)) << status;
    EXPECT_EQ(message_lines(read_file(err)),
              (std::vector<std::string>{"upctl: stopped; not committed, so dropped: add bob size M; remove-key alice color"}));
    EXPECT_EQ(exported_users(db), json({{"alice", {{"color", {"Blue"}}}}}));
}

}  // namespace
}  // namespace upctl_test
