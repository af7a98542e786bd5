// Stations seeing each other's commits through upctl: `watch` prints each change another
// process commits, and `refresh` in a shell brings it in while the shell's own changes stay.
#include "tools/upctl/tests/upctl_process.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace upctl_test {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so no test sees the commits of another. The
// database and the files made beside it go to one folder, and redirected output to the other.
class WatchTest : public ::testing::Test {
protected:
    TempFolder folder;
    TempFolder outputs;
    // Must stay below `folder`: members are initialised in the order they are declared, and this
    // one calls folder.file().
    std::string db = folder.file("profiles.db");
};

// `watch` loads the context first; a change committed before that is part of what it loaded,
// so the other process sets new values until the watch has printed one.
TEST_F(WatchTest, WatchPrintsWhatAnotherProcessSets)
{
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Blue"})));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "bob", "size", "10"})));
    for (const bool as_json : {false, true}) {
        SCOPED_TRACE(as_json ? "json" : "text");
        Args watch_args = {"--db", db, "watch", "alice", "--changes", "1"};
        if (as_json) watch_args.push_back("--json");
        // run_upctl gives its result when the process has ended, so the watch needs a thread of
        // its own while this one commits. The lambda refers to watch_args; that stays valid even
        // when an ASSERT returns early, because the future is destroyed first and its destructor
        // waits for the thread.
        auto watching = std::async(std::launch::async, [&] { return run_upctl(watch_args); });
        int round = 0;
        // The wait both paces the commits and ends the loop: --changes 1 makes the watch exit
        // after one printed change. A hundred rounds of at most 300 ms bound the waiting to about
        // 30 seconds if it prints nothing.
        while (watching.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready && round < 100) {
            // bob is changed before alice in each round, so a watch that let other users through
            // would have his change to print first. The round number keeps the values of one pass
            // different from each other.
            ASSERT_TRUE(succeeds(run_upctl({"--db", db, "set", "bob", "size", std::to_string(++round)})));
            ASSERT_TRUE(succeeds(run_upctl({"--db", db, "set", "alice", "color", "v" + std::to_string(round)})));
        }
        const Finished watched = watching.get();
        ASSERT_EQ(watched.status, 0) << watched.err;
        if (as_json) {
            const json change = json::parse(watched.out);
            EXPECT_EQ(change["context"], "Default");
            ASSERT_EQ(change["users"].size(), 1u) << "only the user watched: " << watched.out;
            EXPECT_EQ(change["users"]["alice"]["color"].size(), 1u);
            EXPECT_EQ(change["removed"], json::array());
            EXPECT_TRUE(change["revision"].is_number()) << watched.out;
            EXPECT_TRUE(change["writer"].is_string()) << watched.out;
            EXPECT_TRUE(change["time"].is_string()) << watched.out;
        } else {
            const std::vector<std::string> lines = lines_of(watched.out);
            // One change to one key takes four lines: the revision heading, the user, the key
            // indented by two and the value indented by four, as in "alice", "  color", "    v1".
            ASSERT_EQ(lines.size(), 4u) << watched.out;
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // line begins with this text.
            EXPECT_EQ(lines[0].rfind("revision ", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(" by "), std::string::npos) << lines[0];
            EXPECT_EQ(lines[1], "alice");
            EXPECT_EQ(lines[2], "  color");
            EXPECT_EQ(lines[3].rfind("    v", 0), 0u) << lines[3];
        }
    }
}

TEST_F(WatchTest, WatchNamesAUserThatAnotherProcessRemoved)
{
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Blue"})));
    auto watching = std::async(std::launch::async, [&] { return run_upctl({"--db", db, "watch", "--changes", "1"}); });
    int round = 0;
    while (watching.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready && round < 100) {
        ++round;
        // Each round puts alice back, so that remove-user has a user to remove however many rounds
        // the watch needs.
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Blue"})));
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "remove-user", "alice"})));
    }
    const Finished watched = watching.get();
    ASSERT_EQ(watched.status, 0) << watched.err;
    EXPECT_NE(watched.out.find("alice"), std::string::npos) << watched.out;
}

#ifndef _WIN32
// Holds the database file's lock bytes as SQLite's writer does while committing: SQLite's own
// connections (the watch's included) find the file busy until it is released.
class FileLock {
public:
    // A failed open leaves -1 here; take() and release() then return false and the destructor has
    // nothing to close.
    explicit FileLock(const std::string& file) : descriptor_(::open(file.c_str(), O_RDWR)) {}
    ~FileLock()
    {
        if (descriptor_ >= 0) ::close(descriptor_);  // closing drops the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool take() { return set(F_WRLCK); }
    bool release() { return set(F_UNLCK); }

private:
    // F_SETLK does not wait: a conflicting lock in another process makes this return false at
    // once. Such locks belong to the process, so this one holds off the upctl child processes but
    // not code in the test itself. Closing any descriptor of the same file in the test process
    // would also drop it.
    bool set(short type)
    {
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = 0x40000000;  // SQLite's pending, reserved and shared bytes
        // One pending byte, one reserved byte and 510 shared bytes: a write lock over all of them
        // shuts out readers as well as writers.
        range.l_len = 512;
        return descriptor_ >= 0 && ::fcntl(descriptor_, F_SETLK, &range) == 0;
    }
    int descriptor_;
};

// A watch that finds the file locked past its busy timeout waits for the lock to go and goes on.
TEST_F(WatchTest, WatchRidesOutALockHeldPastTheBusyTimeout)
{
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Blue"})));
    Start start;
    // The output goes to a file because the test has to read it while the watch is still running,
    // before run_upctl_as returns.
    start.stdout_to = outputs.file("watch.out");
    // Given to the watch through its Start; the commits below go through run_upctl without it. The
    // two seconds of lock further down are a hundred times these 20 ms.
    start.environment = "CF_USERPROFILE_SQLITE_BUSY_MS=20";
    auto watching = std::async(std::launch::async,
                               [&] { return run_upctl_as(start, {"--db", db, "watch", "alice", "--changes", "2"}); });
    // Until the watch has printed a first change it may still be loading.
    int round = 0;
    // Commits until `done` holds, the watch exits or the rounds run out. `round` lives outside, so
    // both calls share the limit of 200 and no value repeats. A failed ASSERT in here leaves the
    // lambda alone, which is why the caller checks the output itself after the first call.
    const auto set_until = [&](const std::function<bool()>& done) {
        while (!done() && watching.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready && round < 200)
            ASSERT_TRUE(succeeds(run_upctl({"--db", db, "set", "alice", "color", "v" + std::to_string(++round)})));
    };
    set_until([&] { return !read_file(start.stdout_to).empty(); });
    ASSERT_FALSE(read_file(start.stdout_to).empty()) << "the watch printed nothing";

    // Locked for many of the watch's polls, each failing after 20 ms.
    {
        // The block bounds the lock's life: if an ASSERT in it returns early, the lock is dropped
        // before the destructor of `watching` waits for the watch to end.
        FileLock lock(db);
        ASSERT_TRUE(lock.take());
        (void)watching.wait_for(std::chrono::seconds(2));
        ASSERT_TRUE(lock.release());
    }
    // With a condition that is never met, the loop runs until the watch has printed its second
    // change and exited, or the rounds are used up.
    set_until([] { return false; });
    const Finished watched = watching.get();
    ASSERT_EQ(watched.status, 0) << watched.err;
    std::size_t changes = 0;
    // The user's name stands alone on a line once for each change, and the comparison adds 0 or 1,
    // so the sum is the number of changes printed.
    for (const std::string& line : lines_of(read_file(start.stdout_to))) changes += line == "alice";
    EXPECT_EQ(changes, 2u) << read_file(start.stdout_to);
}
#endif

// Each document of watch --json is laid out as the JSON library lays out the same document
// indented by two, "removed" included.
TEST_F(WatchTest, AJsonChangeIsLaidOutAsAnIndentedDocumentThroughout)
{
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Blue"})));
    // Without --changes the watch has no end of its own; the SIGTERM below stops it.
    Piped watch({"--db", db, "watch", "--json"}, folder.file("err"));
    ASSERT_TRUE(watch.started());
    // An empty array is laid out as [] on one line, so a line break after the bracket means that
    // at least one name follows. Both users are added again each round to give the watch further
    // removals to report.
    for (int round = 0; watch.out.find("\"removed\": [\n") == std::string::npos && round < 100; ++round) {
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "bob", "size", "M"})));
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "carol", "size", "S"})));
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "remove-user", "bob"})));
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "remove-user", "carol"})));
        (void)watch.read_until("\"removed\": [\n", 300);
    }
    // The loop may stop in the middle of a document. This text closes the array and then the
    // document, so the part being checked is complete before the watch is stopped.
    ASSERT_TRUE(watch.read_until("  ]\n}\n")) << watch.out;
    watch.signal(SIGTERM);
    (void)watch.finish();
    std::size_t start = 0, documents = 0;
    // A closing brace at the start of a line ends a document: inner braces are indented, and line
    // breaks inside JSON strings are escaped. If the match is at 10, the document is the first 13
    // characters and the next begins at 13. An unfinished tail is not looked at.
    for (std::size_t end = watch.out.find("\n}\n"); end != std::string::npos; end = watch.out.find("\n}\n", start)) {
        const std::string document = watch.out.substr(start, end + 3 - start);
        start = end + 3;
        ++documents;
        // ordered_json keeps the members in the order they were read. Plain json would sort them
        // by name, and the comparison of layouts would then fail on order alone. The false makes a
        // parse error give a discarded value, not an exception.
        const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(document, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << document;
        EXPECT_EQ(document, parsed.dump(2) + "\n");
    }
    EXPECT_GE(documents, 1u);
}

TEST_F(WatchTest, EveryCommitIsPrintedOnceInOrder)
{
    check_a_watch_prints_every_commit_once(
        [&](Args args) {
            // The store's options go before the command, so {"watch", "--json"} would become
            // {"--db", db, "watch", "--json"}. The arguments come by value, so the caller's list
            // stays as it was.
            args.insert(args.begin(), {"--db", db});
            return args;
        },
        folder.file("err"));
}

// The documents of a watch --json printed so far.
std::vector<json> documents_in(const std::string& out)
{
    std::vector<json> documents;
    std::size_t start = 0;
    // Takes complete documents only; a tail without its closing brace waits for a later call, and
    // output without any gives an empty list.
    for (std::size_t end = out.find("\n}\n"); end != std::string::npos; end = out.find("\n}\n", start)) {
        // Malformed text becomes a discarded value and still counts as a document, so it shows up
        // in the callers' size checks.
        documents.push_back(json::parse(out.substr(start, end + 3 - start), nullptr, false));
        start = end + 3;
    }
    return documents;
}

// Until the watch has printed a first document it may still be reading the context: commits of
// a user of its own until it does; what came late of them is read away.
void warm_up(Piped& watch, const Args& store, const std::string& user)
{
    for (int round = 0; watch.out.find("\n}\n") == std::string::npos && round < 100; ++round) {
        Args args = store;
        args.insert(args.end(), {"add", user, "k", "v" + std::to_string(round)});
        ASSERT_TRUE(succeeds(run_upctl(args)));
        (void)watch.read_until("\n}\n", 300);
    }
    // An ASSERT in a helper returns from the helper, not from the test that called it.
    ASSERT_NE(watch.out.find("\n}\n"), std::string::npos) << "the watch printed nothing";
    (void)watch.read_until("never printed", 500);
    // Callers count and index documents from here on, so the warm-up's own must not remain in the
    // buffer.
    watch.out.clear();
}

// A restore (one commit of the whole context) prints the users that differ from what the watch
// knew and those that are gone; the one-user commits after it print their user alone.
TEST_F(WatchTest, AWholeCommitPrintsWhatDiffersThenOneUserCommitsTheirUser)
{
    // One watch and the two documents expected of it: whole_* for the restore, next_* for the last
    // commit of `then`.
    struct Case {
        const char* name;
        Args watch;
        json whole_users;
        json whole_removed;
        std::vector<Args> then;  // commits after the restore, the last one printed next
        json next_users;
        json next_removed;
    };
    // Before the restore the store holds alice (Blue), bob, carol (k = v) and warm; the restored
    // file holds alice (Red), carol (k = v) and dave. So alice and dave differ, carol is unchanged
    // and not printed, and bob and warm are gone. The watch on alice prints her alone and lists
    // nobody as removed.
    const Case cases[] = {
        {"every user",
         {"watch", "--json"},
         {{"alice", {{"color", {"Red"}}}}, {"dave", {{"k", {"1"}}}}},
         {"bob", "warm"},
         {{"set", "carol", "k", "w"}},
         {{"carol", {{"k", {"w"}}}}},
         json::array()},
        {"one user",
         {"watch", "alice", "--json"},
         {{"alice", {{"color", {"Red"}}}}},
         json::array(),
         {{"set", "carol", "k", "w"}, {"remove-user", "alice"}},
         json::object(),
         {"alice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The one-user watch has three words and the other two, which is how the size tells them
        // apart. A database for each case keeps the first case's commits out of the second.
        const std::string where = folder.file(std::string("whole-") + (c.watch.size() > 2 ? "one" : "all") + ".db");
        const Args store = {"--db", where};
        for (const Args& add : std::vector<Args>{{"alice", "color", "Blue"}, {"bob", "size", "M"}, {"carol", "k", "v"}}) {
            Args args = store;
            args.push_back("add");
            args.insert(args.end(), add.begin(), add.end());
            ASSERT_TRUE(succeeds(run_upctl(args)));
        }
        Args watch_args = store;
        watch_args.insert(watch_args.end(), c.watch.begin(), c.watch.end());
        Piped watch(watch_args, folder.file("err"));
        ASSERT_TRUE(watch.started());
        // warm_up commits to a user that this watch filters out, so it would wait for a document
        // that cannot come.
        if (c.watch.size() > 2) {
            // Only the user watched is printed: its own commits warm the watch up.
            for (int round = 0; watch.out.find("\n}\n") == std::string::npos && round < 100; ++round) {
                Args args = store;
                // Keeps alice at Blue, so that the restore to Red is still a difference.
                args.insert(args.end(), {"set", "alice", "color", "Blue"});
                ASSERT_TRUE(succeeds(run_upctl(args)));
                Args back = store;
                // The user `warm` exists here too, so the restore removes it in both cases and the
                // expected empty "removed" shows that users not watched are left out.
                back.insert(back.end(), {"add", "warm", "k", "v"});
                ASSERT_TRUE(succeeds(run_upctl(back)));
                (void)watch.read_until("\n}\n", 300);
            }
            (void)watch.read_until("never printed", 500);
            watch.out.clear();
        } else {
            warm_up(watch, store, "warm");
        }
        ASSERT_TRUE(watch.out.empty()) << watch.out;

        const std::string file = folder.file("restore.json");
        write_file(file, json({{"context", "Default"},
                               {"users", {{"alice", {{"color", {"Red"}}}}, {"carol", {{"k", {"v"}}}}, {"dave", {{"k", {"1"}}}}}}})
                             .dump());
        Args restore = store;
        restore.insert(restore.end(), {"import", "--replace", file});
        ASSERT_TRUE(succeeds(run_upctl(restore)));
        // The restore's document is awaited before anything else is committed, so the first
        // document describes the restore alone.
        ASSERT_TRUE(watch.read_until("\n}\n")) << watch.out;
        for (const Args& commit : c.then) {
            Args args = store;
            args.insert(args.end(), commit.begin(), commit.end());
            ASSERT_TRUE(succeeds(run_upctl(args)));
        }
        // The text looked for does not occur, so each read just gathers what arrives before it
        // gives up; the count of complete documents ends the loop.
        for (int wait = 0; documents_in(watch.out).size() < 2 && wait < 100; ++wait)
            (void)watch.read_until("never printed", 100);
        watch.signal(SIGTERM);
        (void)watch.finish();
        const std::vector<json> documents = documents_in(watch.out);
        // In the one-user case exactly two also means that the commit to carol, made between the
        // restore and the removal of alice, printed nothing.
        ASSERT_EQ(documents.size(), 2u) << watch.out;
        EXPECT_EQ(documents[0]["users"], c.whole_users) << watch.out;
        EXPECT_EQ(documents[0]["removed"], c.whole_removed) << watch.out;
        EXPECT_FALSE(documents[0].contains("behind"));
        EXPECT_TRUE(documents[0]["writer"].is_string());
        EXPECT_EQ(documents[1]["users"], c.next_users) << watch.out;
        EXPECT_EQ(documents[1]["removed"], c.next_removed) << watch.out;
        // Greater, not one more: carol's commit in the one-user case takes a revision that the
        // watch does not print.
        EXPECT_GT(documents[1]["revision"].get<uint64_t>(), documents[0]["revision"].get<uint64_t>());
    }
}

#ifndef _WIN32
// A watch held still while more commits come than the store keeps records of says that it fell
// behind, prints the whole context and who is gone, and goes on with the next commit.
TEST_F(WatchTest, AWatchThatFellBehindPrintsTheWholeContextAndWhoIsGone)
{
    ::setenv("CF_USERPROFILE_KEPT_REVISIONS", "3", 1);
    const Args store = {"--db", db};
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Blue"})));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "bob", "size", "M"})));
    Piped watch({"--db", db, "watch", "--json"}, folder.file("err"));
    ASSERT_TRUE(watch.started());
    warm_up(watch, store, "warm");
    // A stopped process runs no code, so the commits that follow pile up unseen until SIGCONT.
    watch.signal(SIGSTOP);
    // This removal, the change to Red and the five adds make seven commits against a limit of 3.
    // The first two are older than the last three, so the watch has to find them by comparing
    // contexts.
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "remove-user", "bob"})));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "set", "alice", "color", "Red"})));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "carol", "k", std::to_string(i)})));
    // Read while the watch is stopped and after the last commit of the batch, so it is the
    // revision that the catch-up document must carry.
    const uint64_t newest = json::parse(run_upctl({"--db", db, "history", "--last", "1", "--json"}).out)["revision"];
    watch.signal(SIGCONT);
    // Waiting here keeps the change to Green out of the catch-up document.
    ASSERT_TRUE(watch.read_until("\n}\n")) << watch.out;
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "set", "alice", "color", "Green"})));
    for (int wait = 0; documents_in(watch.out).size() < 2 && wait < 100; ++wait)
        (void)watch.read_until("never printed", 100);
    watch.signal(SIGTERM);
    (void)watch.finish();
    ::unsetenv("CF_USERPROFILE_KEPT_REVISIONS");
    const std::vector<json> documents = documents_in(watch.out);
    ASSERT_EQ(documents.size(), 2u) << watch.out;
    EXPECT_EQ(documents[0]["behind"], true) << watch.out;
    EXPECT_EQ(documents[0]["revision"], newest);
    EXPECT_EQ(documents[0]["users"]["alice"], json({{"color", {"Red"}}}));
    // `add` appends to the values of a key, so the five adds leave five values in order.
    EXPECT_EQ(documents[0]["users"]["carol"], json({{"k", {"0", "1", "2", "3", "4"}}}));
    // Nothing changed `warm` during the stop, so its presence tells a whole context from a list of
    // differences.
    EXPECT_TRUE(documents[0]["users"].contains("warm")) << "the whole context";
    EXPECT_EQ(documents[0]["removed"], json::array({"bob"}));
    EXPECT_EQ(documents[1]["users"], json({{"alice", {{"color", {"Green"}}}}}));
    // A commit raises the revision by one, and the change to Green is the one commit after
    // `newest`.
    EXPECT_EQ(documents[1]["revision"], newest + 1);
}
#endif

TEST_F(WatchTest, HistoryPrintsTheNewestCommitsWithWriterAndUsers)
{
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Blue"})));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "bob", "size", "M"})));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "remove-user", "alice"})));
    const Finished listed = run_upctl({"--db", db, "history", "--last", "2", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const json history = json::parse(listed.out);
    // The three commits above are revisions 1 to 3. --last 2 lists 2 and 3, oldest first, while
    // the outer "revision" is the newest of the store.
    EXPECT_EQ(history["revision"], 3);
    EXPECT_EQ(history["pruned"], false);
    ASSERT_EQ(history["commits"].size(), 2u) << listed.out;
    EXPECT_EQ(history["commits"][0]["revision"], 2);
    EXPECT_EQ(history["commits"][0]["users"], json::array({"bob"}));
    // A removal is listed under the user it removed, although the store no longer holds that user.
    EXPECT_EQ(history["commits"][1]["users"], json::array({"alice"}));
    const std::string writer = history["commits"][1]["writer"];
    EXPECT_NE(writer.find('@'), std::string::npos) << writer;
    EXPECT_NE(writer.find("upctl"), std::string::npos) << writer;
    const std::vector<std::string> lines = lines_of(run_upctl({"--db", db, "history"}).out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("1  ", 0), 0u) << lines[0];
    EXPECT_NE(lines[2].find("  alice"), std::string::npos) << lines[2];
}

TEST_F(WatchTest, RefreshInAShellBringsInAnotherProcessCommitAndKeepsTheShellsChanges)
{
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Blue"})));
    RunningShell shell({"--db", db}, outputs.path().string(), "session");
    shell.send("add alice color Green\nread alice color\n");
    // Seeing Green proves that the shell has loaded the context and made its change. Without this
    // wait, Pink could be committed before the load and the refresh would have nothing to bring
    // in.
    ASSERT_TRUE(shell.prints("Green"));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Pink"})));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "bob", "size", "10"})));
    // Before the refresh the shell shows what it loaded and its own change only.
    shell.send("read alice color\nrefresh\nread bob size\nread alice color\n");
    ASSERT_TRUE(shell.prints("Pink"));
    const Finished finished = shell.finish();
    EXPECT_EQ(finished.status, 0) << finished.err;
    std::string printed = read_file(outputs.file("session.out"));
    printed.erase(std::remove(printed.begin(), printed.end(), '\r'), printed.end());  // Windows line ends
    const std::vector<std::string> lines = lines_of(printed);
    // The first read gives Blue and Green, and the second the same although Pink is already
    // committed. After the refresh come bob's 10 and then Blue, Green and Pink.
    const std::vector<std::string> expected = {"Blue", "Green", "Blue", "Green", "10", "Blue", "Green", "Pink"};
    EXPECT_EQ(lines, expected);
    // Read from the database after the shell has ended: its Green was saved without losing what
    // the other process wrote.
    EXPECT_EQ(exported_users(db), json({{"alice", {{"color", {"Blue", "Green", "Pink"}}}}, {"bob", {{"size", {"10"}}}}}));
}

}  // namespace
}  // namespace upctl_test
