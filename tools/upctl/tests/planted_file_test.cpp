// What another user can plant where upctl keeps its files: a --db name that is a link, a file of
// theirs, a file anyone may write, a FIFO, a journal beside the database; folders of theirs and
// of ended runs among upctl's private capture folders. POSIX only: links, modes and owners.
#include "tools/upctl/tests/upctl_process.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace upctl_test {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
constexpr uid_t kNobody = 65534;

// Only root may change a file's owner, so this returns false for other users, and callers then
// leave the case out. The group id of -1 leaves the group as it is.
bool give_away(const fs::path& path)
{
    return ::geteuid() == 0 && ::chown(path.c_str(), kNobody, static_cast<gid_t>(-1)) == 0;
}

// The failure line of an initialisation refused for `why` about the file `planted`.
std::string refused(const std::string& db, const std::string& planted, const std::string& why)
{
    // The line names two paths, which differ when the file at fault lies beside the database: `db`
    // ends in shared-5.db and `planted` in shared-5.db-journal.
    return "failed (0x80000000): context Default could not be initialised: CUserProfileSqliteSource::Load, database " +
           db + ": cannot use the file: " + planted + " " + why;
}
#endif

class PlantedFileTest : public ::testing::Test {
protected:
    // Makes the folder that plays the part of another user's. It really belongs to the user
    // running the test, so a link into it has to be refused for being a link, not for the owner of
    // its target.
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "POSIX links, modes and owners";
#else
        victim = folder.path() / "victim";
        fs::create_directory(victim);
        fs::permissions(victim, fs::perms::owner_all);
        write_file((victim / "empty.db").string(), "");
#endif
    }

    TempFolder folder;
    fs::path victim;
};

#ifndef _WIN32
TEST_F(PlantedFileTest, ADatabaseNameThatAnotherUserPlantedIsRefused)
{
    // `plant` sets up one trap at or beside `db` and returns false when it could not, which skips
    // the case. `planted_suffix` is added to the database path to get the file the message must
    // name.
    struct Case {
        const char* name;
        std::function<bool(const fs::path& db, const fs::path& theirs)> plant;
        const char* planted_suffix;  // the refused file: the database or a file beside it
        const char* why;
    };
    const Case cases[] = {
        {"a link to a missing file in another's folder", [](const fs::path& db, const fs::path& theirs) {
             // The link dangles: its target does not exist. An open that followed it and created
             // the file would leave made.db in the victim folder, which is checked after the runs.
             fs::create_symlink(theirs / "made.db", db);
             return true;
         }, "", "is a symbolic link"},
        {"a link to another's empty file", [](const fs::path& db, const fs::path& theirs) {
             fs::create_symlink(theirs / "empty.db", db);
             return true;
         }, "", "is a symbolic link"},
        {"an empty file anyone may write", [](const fs::path& db, const fs::path&) {
             write_file(db.string(), "");
             // The mode is set after the file is written because the umask can take write
             // permission away from a file as it is created, while this call sets the bits
             // exactly.
             fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                                     fs::perms::others_write);
             return true;
         }, "", "is writable by others"},
        {"another user's empty file", [](const fs::path& db, const fs::path&) {
             write_file(db.string(), "");
             fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                                     fs::perms::others_write);
             // This replaces the mode set just before, so the file ends as 0600 and its owner is
             // the only reason left to refuse it.
             fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
             return give_away(db);
         }, "", "is owned by another user"},
        {"a FIFO", [](const fs::path& db, const fs::path&) { return ::mkfifo(db.c_str(), 0600) == 0; }, "",
         "is not a regular file"},
        {"another user's journal beside a new database", [](const fs::path& db, const fs::path&) {
             // The database itself is not made here. SQLite keeps its rollback journal under the
             // database's name plus "-journal", so a file waiting there would be met by a new
             // database too.
             const fs::path journal = db.string() + "-journal";
             write_file(journal.string(), "");
             return give_away(journal);
         }, "-journal", "is owned by another user"},
        {"a link as the journal", [](const fs::path& db, const fs::path& theirs) {
             fs::create_symlink(theirs / "empty.db", db.string() + "-journal");
             return true;
         }, "-journal", "is a symbolic link"},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The number also rises for a case that is then skipped, so each case has a path of its
        // own and meets no leftovers of another.
        const fs::path db = folder.path() / ("shared-" + std::to_string(serial++) + ".db");
        if (!c.plant(db, victim)) continue;  // giving a file away takes root
        // One command that writes and one that only reads must both refuse. The second meets the
        // same planted file, so the first must not have cleared it away or replaced it.
        for (const Args& command : {Args{"add", "alice", "color", "Green"}, Args{"export"}}) {
            SCOPED_TRACE(::testing::PrintToString(command));
            Args args = {"--db", db.string()};
            args.insert(args.end(), command.begin(), command.end());
            // A plain open of a FIFO waits until the other end is opened. The limit fails a run
            // that gives the right message but only after such a wait.
            const auto started = std::chrono::steady_clock::now();
            EXPECT_TRUE(fails_with(run_upctl(args), 3, refused(db.string(), db.string() + c.planted_suffix, c.why)));
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        }
        EXPECT_FALSE(fs::exists(victim / "made.db")) << "no database made in another's folder";
        EXPECT_EQ(fs::file_size(victim / "empty.db"), 0u) << "another's file left as it was";
        // symlink_status does not follow links, so this check is for a regular file at the name
        // itself. Links, the FIFO and a database that was never made are passed over. Zero bytes
        // means that nothing was written before the refusal.
        if (fs::is_regular_file(fs::symlink_status(db))) {
            EXPECT_EQ(fs::file_size(db), 0u);
        }
    }
}

// The counterpart of the refusals: an empty file with mode 0644 is accepted and becomes a
// database. That others may read it is no reason to refuse, only that they may write it.
TEST_F(PlantedFileTest, ADatabaseOfTheUsersOwnIsStillUsed)
{
    const std::string db = folder.file("own.db");
    write_file(db, "");
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Green"})));
    EXPECT_TRUE(prints_lines(run_upctl({"--db", db, "read", "alice", "color"}), {"Green"}));
}

// The capture folders in `temp`, by name.
std::vector<std::string> capture_folders(const fs::path& temp)
{
    // Names that do not begin with "upctl-" are left out. Directory iteration has no fixed order,
    // so the names are sorted to be comparable with a sorted list.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp))
        if (entry.path().filename().string().rfind("upctl-", 0) == 0) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A pid that no process has: a child that ended and was reaped.
unsigned long ended_process()
{
    // The child leaves through _exit so that it neither runs the test program's exit handlers nor
    // flushes its copied output buffers. Until waitpid reaps it, the ended child would still hold
    // its pid and look alive to a probe.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<unsigned long>(child);
}

TEST_F(PlantedFileTest, ARunRemovesOnlyTheCaptureFoldersOfItsOwnEndedRuns)
{
    // A temporary folder of the test's own, so that the listing holds nothing but the folders
    // planted here and what the run makes.
    const fs::path temp = folder.path() / "tmp";
    fs::create_directory(temp);
    const std::string ended = std::to_string(ended_process());
    // The test's own pid, which is sure to be alive while upctl runs.
    const std::string running = std::to_string(::getpid());
    struct Folder {
        std::string name;
        bool others;
        bool stays;
    };
    // The table marks only the first row to go: the user's own folder, named with an ended pid and
    // a six-character ending. Each other row departs from it in one point: the owner, a live pid,
    // no ending, or a shorter one.
    const Folder folders[] = {
        {"upctl-" + ended + "-a1b2C3", false, false},
        {"upctl-" + ended + "-d4e5F6", true, true},
        {"upctl-" + running + "-g7h8I9", false, true},
        {"upctl-" + ended, false, true},  // the older form, recent: kept for a day
        {"upctl-" + ended + "-x", false, true},
    };
    for (const Folder& f : folders) {
        fs::create_directory(temp / f.name);
        // A file inside means that removing the folder has to take its contents too, since a plain
        // rmdir would fail.
        write_file((temp / f.name / "trace.log").string(), "line\n");
        // Without root the folder cannot get another owner, so it is taken out rather than tested
        // as one of the user's own.
        if (f.others && !give_away(temp / f.name)) fs::remove_all(temp / f.name);
    }
    Start start;
    start.environment = "TMPDIR=" + shell_quoted(temp.string());
    const std::string db = folder.file("profiles.db");
    EXPECT_TRUE(succeeds(run_upctl_as(start, {"--db", db, "add", "alice", "color", "Green"})));
    std::vector<std::string> expected;
    for (const Folder& f : folders)
        if (f.stays && fs::exists(temp / f.name)) expected.push_back(f.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(capture_folders(temp), expected) << "the run's own folder goes with it, others' stay";
}

TEST_F(PlantedFileTest, ARunEndedByASignalTakesItsCaptureFolderAway)
{
    const fs::path temp = folder.path() / "tmp";
    fs::create_directory(temp);
    const std::string db = folder.file("profiles.db");
    // This run is not given the TMPDIR used below, so `temp` is still empty when the first watch
    // starts.
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "add", "alice", "color", "Green"})));
    // Not INT: a shell's background job ignores it, and a signal ignored from the start stays so.
    for (const char* signal_name : {"TERM", "HUP"}) {
        SCOPED_TRACE(signal_name);
        // The watch waits for a change that does not come; the signal ends it once its folder is there.
        const std::string script = "TMPDIR=" + shell_quoted(temp.string()) + " " + shell_quoted(UPCTL_PROGRAM) +
                                   " --db " + shell_quoted(db) + " watch alice --changes 1 & pid=$!; i=0; " +
                                   "while [ $i -lt 200 ] && ! ls " + shell_quoted(temp.string()) +
                                   " | grep -q upctl-; do sleep 0.05; i=$((i+1)); done; sleep 0.2; kill -" +
                                   signal_name + " $pid; wait $pid; echo $? > " + shell_quoted(folder.file("status"));
        // The script looks for the folder up to 200 times, 0.05 s apart, so for about 10 s, and
        // then sends the signal. Its last command is the echo, so a zero here only says that the
        // script ran through; the watch's own status is in the file.
        ASSERT_EQ(std::system(("sh -c " + shell_quoted(script)).c_str()), 0);
        EXPECT_NE(read_file(folder.file("status")), "0\n");
        // The next round needs this as well: a folder left behind would end its search at once,
        // before the new watch had made its own.
        EXPECT_EQ(capture_folders(temp), std::vector<std::string>{});
    }
}
#endif

}  // namespace
}  // namespace upctl_test
