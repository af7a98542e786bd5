// Files the plug-in must not take or cannot write: each failure is a failure result and a
// level-2 line naming the file and the reason, the file is left as it was, and the component
// keeps its profiles in memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <random>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "plugins/sqlite/schema.h"
#include "plugins/sqlite/tests/sqlite_fixture.h"

namespace sqlite_test {
namespace {

// A version no plug-in of this build knows.
const std::string kNewer = std::to_string(sqlite_source::kSchemaVersion + 1);

using support::Str;

// Reads the file as raw bytes, so that a copy taken before a refused load can be compared with one
// taken after it. A file that cannot be opened gives an empty string, not an error.
std::string contents_of(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Root writes whatever a file's mode says. While one of these lives, the calling thread gives
// up the capabilities that let it (they stay permitted and come back at the end), so that a
// test can see what an ordinary user sees; the component and SQLite run on this thread.
class FileModesEnforced {
public:
    // The current sets are saved before anything is lowered, since the destructor puts back
    // exactly those. If either call fails, or on another platform than Linux, nothing changes and
    // no error is raised, so a test has to find out for itself whether file modes bind.
    FileModesEnforced()
    {
#if defined(__linux__)
        // Version 3 of this interface splits each capability set over two 32-bit elements, hence
        // the arrays of two. The three capabilities dropped here have numbers below 32, so they
        // all sit in element 0.
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Only the effective bits are cleared. Clearing the permitted ones as well would leave the
        // thread unable to raise them again in the destructor.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
#endif
    }
    // Must run on the thread that ran the constructor, because the call acts on the calling
    // thread. Without a successful change there is nothing to put back.
    ~FileModesEnforced()
    {
#if defined(__linux__)
        if (changed_) (void)::syscall(SYS_capset, &header_, saved_);
#endif
    }
    // A copy's destructor would give the capabilities back while the first object still counts on
    // their absence.
    FileModesEnforced(const FileModesEnforced&) = delete;
    FileModesEnforced& operator=(const FileModesEnforced&) = delete;

private:
#if defined(__linux__)
    // The zeroed process id in the header means the calling thread.
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
#endif
};

// Stores one value for alice through a host the caller has already loaded. A failed ASSERT leaves
// only this function: the calling test goes on.
void seed(Host host)
{
    ASSERT_EQ(add(host, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
    ASSERT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
}

TEST_F(SqliteSourceTest, FilesThatAreNotThisPluginsDatabaseAreRefusedAndLeftAlone)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table capture nothing; what they need,
        // such as kNewer, lives at namespace scope.
        void (*prepare)(const std::filesystem::path& file);
        std::string reason;
    };
    const Case cases[] = {
        {"random bytes",
         [](const std::filesystem::path& file) {
             // The fixed seed gives the same 4096 bytes in each run. They do not start with
             // SQLite's header text, which is what makes SQLite refuse the file.
             std::mt19937 random(7);
             std::string bytes(4096, '\0');
             for (char& byte : bytes) byte = static_cast<char>(random());
             std::ofstream(file, std::ios::binary) << bytes;
         },
         "file is not a database"},
        {"a newer schema version",
         [](const std::filesystem::path& file) {
             StoredFile(file).execute(("CREATE TABLE later(x); PRAGMA user_version = " + kNewer).c_str());
         },
         "database schema version " + kNewer + " is newer than this plug-in's"},
        {"tables but no schema version",
         [](const std::filesystem::path& file) { StoredFile(file).execute("CREATE TABLE notes(text)"); },
         "not a profile database"},
        {"a stored text of an odd number of bytes",
         [](const std::filesystem::path& file) {
             // The tables and the current schema version are there so that the refusal comes from
             // the stored texts and not from an earlier check. Two of them cannot be split into
             // two-byte units: the context's name x'50' has one byte and the user's name x'610062'
             // has three. The user's row points at context 1, the only one in the file.
             StoredFile stored(file);
             stored.execute(("CREATE TABLE contexts(id INTEGER PRIMARY KEY, folded_name BLOB NOT NULL UNIQUE, "
                            "name BLOB NOT NULL, revision INTEGER NOT NULL DEFAULT 0, "
                            "pruned_through INTEGER NOT NULL DEFAULT 0); CREATE TABLE users(context_id, user_name); "
                            "CREATE TABLE user_keys(context_id, user_name, key_name); "
                            "CREATE TABLE key_values(context_id, user_name, key_name, value_text); "
                            "CREATE TABLE revisions(context_id, revision, writer, made_at, whole, sequence, writer_name); "
                            "CREATE TABLE revision_users(context_id, revision, user_name); "
                            "INSERT INTO contexts VALUES(1, x'70006c0061006e0074003100', x'50', 0, 0);"
                            "INSERT INTO users VALUES(1, x'610062');"
                            "PRAGMA user_version = " + std::to_string(sqlite_source::kSchemaVersion)).c_str());
         },
         "odd number of bytes"},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file per case, case0.db to case3.db, so that no case meets what an earlier one left
        // behind.
        const auto file = folder / ("case" + std::to_string(serial++) + ".db");
        c.prepare(file);
        // Taken after the preparing connection has closed and before the plug-in first sees the
        // file, so a later difference is the plug-in's doing.
        const std::string before = contents_of(file);
        use_database(file);
        trace->clear();

        // The component passes Load's failure on: Initialize fails.
        Host host = host_with(u"Plant1", RESULT_FAIL);
        EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::Load", utf8_path(file), c.reason}));
        EXPECT_EQ(contents_of(file), before) << "the file was changed";
    }
}

TEST_F(SqliteSourceTest, ASchemaMadeNewerAfterLoadingRefusesCommitAndTheProfilesStay)
{
    Host host = host_with(u"Plant1");
    ASSERT_EQ(add(host, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
    // The version is raised through a second connection once the host has loaded, so a version
    // check made only while loading would miss it: Save has to look again.
    StoredFile(database).execute(("PRAGMA user_version = " + kNewer).c_str());

    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_FAIL);
    EXPECT_TRUE(failure_traced(
        {"CUserProfileSqliteSource::Save", utf8_path(database), "database schema version " + kNewer + " is newer than this plug-in's"}));
    EXPECT_EQ(read(host, u"Plant1", u"alice", u"color"), Values{u"blue"});
    // No context row at all, not even an empty one, may remain from the refused Save.
    EXPECT_TRUE(StoredFile(database).context_names().empty());
}

TEST_F(SqliteSourceTest, AReadOnlyFileRefusesCommitAndTheProfilesStay)
{
    seed(host_with(u"Plant1"));
    // Comes after the seeding, which needs to write, and before the new host opens the file.
    std::filesystem::permissions(database, std::filesystem::perms::owner_read);
    const FileModesEnforced as_an_ordinary_user;
    // Opening for append changes no byte but needs write permission. If it succeeds, the modes do
    // not bind this user, for instance because the capabilities could not be dropped, and the
    // commit below would not fail.
    if (std::ofstream(database, std::ios::binary | std::ios::app))
        GTEST_SKIP() << "file modes are not enforced for this user";

    Host host = host_with(u"Plant1");  // reading still works
    ASSERT_EQ(add(host, u"Plant1", u"bob", u"size", u"10"), RESULT_OK);
    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::Save", utf8_path(database), "readonly"}));
    EXPECT_EQ(read(host, u"Plant1", u"bob", u"size"), Values{u"10"});

    // Writable again, the next Commit writes what the failed one could not.
    std::filesystem::permissions(database, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    // A fresh host has only the file to read from; the committing host would show bob's value from
    // memory either way.
    EXPECT_EQ(read(host_with(u"Plant1"), u"Plant1", u"bob", u"size"), Values{u"10"});
}

TEST_F(SqliteSourceTest, ALockedDatabaseFailsAfterTheBusyTimeoutAndWorksOnceUnlocked)
{
    set_variable("CF_USERPROFILE_SQLITE_BUSY_MS", "50");
    seed(host_with(u"Plant1"));
    Host host = host_with(u"Plant1");
    ASSERT_EQ(add(host, u"Plant1", u"bob", u"size", u"10"), RESULT_OK);

    StoredFile lock(database);
    // In rollback-journal mode an exclusive transaction shuts out readers as well as writers,
    // which is why the Load below fails along with the Save.
    ASSERT_TRUE(lock.execute("BEGIN EXCLUSIVE"));
    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::Save", utf8_path(database), "database is locked"}));
    // Another context than the one being committed: the lock covers the whole file, so Load fails
    // for it too.
    host_with(u"Plant2", RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::Load", utf8_path(database), "database is locked"}));
    EXPECT_EQ(read(host, u"Plant1", u"bob", u"size"), Values{u"10"});

    ASSERT_TRUE(lock.execute("COMMIT"));
    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    // Alice's value dates from before the lock and bob's from the repeated commit. Finding both
    // shows that the retry added to the stored profiles and did not replace them.
    Host reader = host_with(u"Plant1");
    EXPECT_EQ(read(reader, u"Plant1", u"alice", u"color"), Values{u"blue"});
    EXPECT_EQ(read(reader, u"Plant1", u"bob", u"size"), Values{u"10"});
}

TEST_F(SqliteSourceTest, ATriggerThatNeverEndsTimesOutTheCommitWhichKeepsItsChanges)
{
    set_variable("CF_USERPROFILE_SQLITE_STATEMENT_MS", "300");
    seed(host_with(u"Plant1"));
    const Users seeded{{u"alice", {{u"color", {u"blue"}}}}};
    Host host = host_with(u"Plant1");
    ASSERT_EQ(add(host, u"Plant1", u"bob", u"size", u"10"), RESULT_OK);
    // A file made hostile after loading: each new user sets off a query without end, which
    // needs no memory to go on (one row of the recursion at a time).
    {
        StoredFile hostile(database);
        // A trigger is part of the file's schema, so it fires on the plug-in's connection too. The
        // count cannot give its one row before the recursion ends, which it never does, so the
        // statement runs until it is interrupted.
        ASSERT_TRUE(hostile.execute("CREATE TRIGGER endless AFTER INSERT ON users BEGIN "
                                    "SELECT count(*) FROM (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL "
                                    "SELECT n + 1 FROM r) SELECT n FROM r); END"));
    }
    trace->clear();

    // The commit gets its own thread so that this one can give up after 120 seconds, far beyond
    // the 300 set as the statement limit. Without the explicit launch policy the call might be
    // deferred, and wait_for would then never report it ready.
    auto commit = std::async(std::launch::async, [&] { return host->Commit(Str(u"Plant1")); });
    if (commit.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        // The commit spins on and cannot be stopped from here: end the program, failed.
        ADD_FAILURE() << "the commit ran the endless trigger without end";
        // Returning instead would hang, because the destructor of a future from std::async waits
        // for its thread. _Exit flushes no streams, so the failure message has to be flushed
        // first.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_EQ(commit.get(), RESULT_FAIL);
    // A line counts only if it holds both texts, so a Save failure with another reason leaves the
    // count at 0, and a time-out traced twice makes it 2.
    int timed_out = 0;
    for (const auto& line : source_failures())
        timed_out += line.message.find("CUserProfileSqliteSource::Save") != std::string::npos &&
                     line.message.find("timed out") != std::string::npos;
    EXPECT_EQ(timed_out, 1) << "the time-out was not traced once as such";
    // The file holds alice alone: bob's row, whose insert set the trigger off, was rolled back
    // with the rest of the transaction.
    EXPECT_TRUE(same_users(seeded, stored_context(u"plant1").value_or(Users{}))) << "the failed commit wrote";
    EXPECT_EQ(read(host, u"Plant1", u"bob", u"size"), Values{u"10"}) << "the host lost its change";

    // Without the trigger the next commit writes the kept change.
    {
        StoredFile mended(database);
        ASSERT_TRUE(mended.execute("DROP TRIGGER endless"));
    }
    EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    EXPECT_TRUE(same_users({{u"alice", {{u"color", {u"blue"}}}}, {u"bob", {{u"size", {u"10"}}}}},
                           stored_context(u"plant1").value_or(Users{})));
}

TEST_F(SqliteSourceTest, AFileInAMissingFolderFailsLoad)
{
    const auto file = folder / "no such folder" / "profiles.db";
    use_database(file);
    host_with(u"Plant1", RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::Load", utf8_path(file), "cannot create the file"}));
    // SQLite creates a missing file but no missing folder, and the plug-in must not create one on
    // the way to failing.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

TEST_F(SqliteSourceTest, FailureLinesNameNoProfileText)
{
    // With no wait for the lock, the commit fails at once.
    set_variable("CF_USERPROFILE_SQLITE_BUSY_MS", "0");
    Host host = host_with(u"Plant1");
    // User, key and value share the prefix "secret", so one search per line covers all three.
    ASSERT_EQ(add(host, u"Plant1", u"secretuser", u"secretkey", u"secretvalue"), RESULT_OK);
    StoredFile lock(database);
    ASSERT_TRUE(lock.execute("BEGIN EXCLUSIVE"));
    ASSERT_EQ(host->Commit(Str(u"Plant1")), RESULT_FAIL);
    ASSERT_TRUE(lock.execute("ROLLBACK"));

    // Without this check the loop would pass on an empty list and prove nothing.
    ASSERT_FALSE(source_failures().empty());
    for (const auto& line : source_failures()) EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
}

}  // namespace
}  // namespace sqlite_test
