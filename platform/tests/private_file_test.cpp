// Private files and folders on POSIX: what another user can plant where a trace file, a
// database or a data folder is to be (a link, a file of theirs, a file anyone may write, a
// FIFO) is refused with the path and the reason, and nothing is written through it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "platform/platform.h"

namespace platform_tests {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so an empty result does not
// prove that the file exists.
std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The unnamed stream is closed when the statement ends, so the text
// can be read back at once.
void write_all(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The uid of "nobody" when this process may give files away to it (as root), else -1.
int other_user()
{
    // The effective uid counts, because that is what the system checks on chown. Callers test for
    // a value of at least 0 before they give anything away.
    return ::geteuid() == 0 ? 65534 : -1;
}

// Gives each test a folder under a random name, with a victim folder inside it that plays another
// user's. The victim belongs to the same user, so it serves as the target of links; cases about
// ownership need chown.
class PrivateFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("private-file-test-" + std::to_string(random()));
        fs::create_directory(folder_);
        victim_ = folder_ / "victim";
        fs::create_directory(victim_);
        // The mode is set outright, so it does not depend on the umask the tests were started
        // with.
        fs::permissions(victim_, fs::perms::owner_all);
        write_all(victim_ / "held", "the victim's own\n");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path folder_, victim_;
};

// One planted name, made before the call, and the words the refusal must end in.
struct Planted {
    const char* name;
    // Gets a path where nothing exists yet. On false it may have left something there, so the
    // caller cleans up in that case too.
    std::function<bool(const fs::path& at, const fs::path& victim)> plant;  // false: cannot here
    const char* why;
};

// Each entry is meant to break one rule, so that the expected reason is the one found: the file
// given away, for instance, is first set to mode 0600 so that it is not refused as writable.
const Planted planted_files[] = {
    {"a link to another's file", [](const fs::path& at, const fs::path& victim) {
         fs::create_symlink(victim / "held", at);
         return true;
     }, " is a symbolic link"},
    {"a link to a missing file in another's folder", [](const fs::path& at, const fs::path& victim) {
         // The target does not exist: an open that creates files and follows links would make it
         // in the victim's folder, which the test looks for afterwards.
         fs::create_symlink(victim / "made", at);
         return true;
     }, " is a symbolic link"},
    {"a file anyone may write", [](const fs::path& at, const fs::path&) {
         write_all(at, "");
         fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
         return true;
     }, " is writable by others"},
    {"a file its group may write", [](const fs::path& at, const fs::path&) {
         write_all(at, "");
         fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
         return true;
     }, " is writable by others"},
    {"another user's file", [](const fs::path& at, const fs::path&) {
         write_all(at, "");
         fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write);
         // The test for a user comes first, so chown is not tried without root. A gid of -1 leaves
         // the group as it is.
         return other_user() >= 0 && ::chown(at.c_str(), static_cast<uid_t>(other_user()), static_cast<gid_t>(-1)) == 0;
     }, " is owned by another user"},
    {"a FIFO", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; },
     " is not a regular file"},
    {"a folder", [](const fs::path& at, const fs::path&) { return fs::create_directory(at); }, " is not a regular file"},
};

TEST_F(PrivateFileTest, PlantedFilesAreRefusedAndLeftAlone)
{
    using Open = std::function<cf::platform::Reason(const std::string&)>;
    // Wraps the three calls in one signature that returns just the reason, so each meets every
    // planted name: 3 times 7 rounds as root, 3 times 6 otherwise.
    const std::pair<const char*, Open> opens[] = {
        {"open_append_owner_only", [](const std::string& path) {
             cf::platform::Outcome<cf::platform::file_handle> file = cf::platform::open_append_owner_only(path);
             // If a planted file is opened after all, a line goes into it, so that the content
             // checks below show where the write landed.
             if (file.value != nullptr) {
                 cf::platform::append(file.value, "leak\n", 5);
                 cf::platform::close_file(file.value);
             }
             // The move is spelled out because a member of a local object is not moved from by
             // itself on return.
             return std::move(file.reason);
         }},
        {"create_owner_only", [](const std::string& path) { return cf::platform::create_owner_only(path).reason; }},
        {"check_owner_only", [](const std::string& path) { return cf::platform::check_owner_only(path).reason; }},
    };
    for (const auto& [function, open] : opens) {
        for (const Planted& c : planted_files) {
            SCOPED_TRACE(std::string(function) + ", " + c.name);
            // Every round uses the same name, so whatever was planted has to be gone before the
            // next one.
            const fs::path at = folder_ / "trace.log";
            if (!c.plant(at, victim_)) {
                std::error_code ignored;
                fs::remove(at, ignored);
                continue;  // giving a file away takes root
            }
            // Opening a FIFO for writing normally waits until somebody reads from it, so the call
            // is timed; 5 seconds or more counts as blocked.
            const auto started = std::chrono::steady_clock::now();
            const cf::platform::Reason reason = open(at.string());
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "blocked";
            EXPECT_EQ(reason.text(), at.string() + c.why);
            EXPECT_EQ(read_all(victim_ / "held"), "the victim's own\n");
            EXPECT_FALSE(fs::exists(victim_ / "made"));
            // symlink_status looks at the entry itself, so links, folders and the FIFO are passed
            // over here. Reading the FIFO would block the test.
            if (fs::is_regular_file(fs::symlink_status(at))) {
                EXPECT_EQ(read_all(at), "");
            }
            std::error_code ignored;
            // For a link this removes the link and not what it points to, so the victim's file is
            // still there for the next round.
            fs::remove_all(at, ignored);
        }
    }
}

TEST_F(PrivateFileTest, TheUsersOwnFilesAreUsed)
{
    const fs::path at = folder_ / "own.log";
    write_all(at, "before\n");
    // Mode 0644: others may read the file but not write it, and that is accepted. Write permission
    // for group or others is what gets a file refused.
    fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    cf::platform::Outcome<cf::platform::file_handle> file = cf::platform::open_append_owner_only(at.string());
    ASSERT_NE(file.value, nullptr) << file.reason.str();
    EXPECT_TRUE(cf::platform::append(file.value, "after\n", 6));
    cf::platform::close_file(file.value);
    EXPECT_EQ(read_all(at), "before\nafter\n");
    EXPECT_TRUE(cf::platform::check_owner_only(at.string()).value);
    EXPECT_TRUE(cf::platform::create_owner_only(at.string()).value);
    // Checking and creating over an existing file leave its 13 bytes alone: 7 from before and 6
    // appended.
    EXPECT_EQ(read_all(at), "before\nafter\n");

    // The null device stays the way to send a trace nowhere; a database cannot be kept there.
    cf::platform::Outcome<cf::platform::file_handle> nowhere = cf::platform::open_append_owner_only("/dev/null");
    ASSERT_NE(nowhere.value, nullptr) << nowhere.reason.str();
    EXPECT_TRUE(cf::platform::append(nowhere.value, "gone\n", 5));
    cf::platform::close_file(nowhere.value);
    EXPECT_EQ(cf::platform::check_owner_only("/dev/null").reason.text(), "/dev/null is not a regular file");
    EXPECT_EQ(cf::platform::create_owner_only("/dev/null").reason.text(), "/dev/null is not a regular file");

    // A new file is owner-only whatever the umask.
    const mode_t before = ::umask(0);
    const cf::platform::Outcome<bool> made = cf::platform::create_owner_only((folder_ / "new.db").string());
    ::umask(before);
    ASSERT_TRUE(made.value) << made.reason.str();
    EXPECT_EQ(fs::status(folder_ / "new.db").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// An environment variable set for one test and put back after it.
class ScopedVariable {
public:
    // Keeps the name as a pointer, so the text has to outlive the object; the test passes a
    // literal.
    ScopedVariable(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before the variable is changed, since the pointer from getenv
        // need not stay valid after that. had_ tells a variable that was unset from one that was
        // empty.
        if (const char* old = std::getenv(name)) saved_ = old, had_ = true;
        cf::platform::set_environment(name, value.c_str());
    }
    ~ScopedVariable() { cf::platform::set_environment(name_, had_ ? saved_.c_str() : nullptr); }
    // A copy would put the old value back a second time, so copying is ruled out.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

TEST_F(PrivateFileTest, ADataFolderThatIsNotTheUsersOwnIsRefused)
{
    struct Case {
        const char* name;
        std::function<bool(const fs::path& at, const fs::path& victim)> plant;
        const char* why;  // null: the folder is used
    };
    const Case cases[] = {
        {"missing: made owner-only", [](const fs::path&, const fs::path&) { return true; }, nullptr},
        {"the user's own", [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             // Mode 0750: the group may look in but not write, which is still accepted as the
             // user's own.
             fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
             return true;
         }, nullptr},
        {"a link to another's folder", [](const fs::path& at, const fs::path& victim) {
             fs::create_directory_symlink(victim, at);
             return true;
         }, " is a symbolic link"},
        {"another user's", [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             return other_user() >= 0 && ::chown(at.c_str(), static_cast<uid_t>(other_user()), static_cast<gid_t>(-1)) == 0;
         }, " is owned by another user"},
        {"writable by anyone", [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::all);
             return true;
         }, " is writable by others"},
        {"a file", [](const fs::path& at, const fs::path&) {
             write_all(at, "");
             return true;
         }, " is not a folder"},
    };
    const fs::path home = folder_ / "data";
    // Set once for all cases and put back when the test ends, also on an early exit.
    const ScopedVariable variable("XDG_DATA_HOME", home.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The end of each round removes the data folder, so it is made again here;
        // create_directory accepts one that is still there.
        fs::create_directory(home);
        const fs::path at = home / "userprofile";
        // Without root the ownership case leaves its folder behind. The next case copes, because
        // it makes the same folder and sets its mode outright; one that needs the name free could
        // not follow here.
        if (!c.plant(at, victim_)) continue;
        const mode_t before = ::umask(0);
        std::string folder;
        const cf::platform::Outcome<bool> found = cf::platform::default_data_folder(folder);
        ::umask(before);
        if (c.why == nullptr) {
            EXPECT_TRUE(found.value) << found.reason.str();
            EXPECT_EQ(folder, at.string());
            // The mask is 0027, so group reading may stay: 0750 gives 0 and passes, while 0755
            // would leave 0005 and fail.
            EXPECT_EQ(fs::status(at).permissions() & (fs::perms::group_write | fs::perms::others_all), fs::perms::none);
        } else {
            EXPECT_FALSE(found.value);
            // A refusal must leave the output empty, so that a caller who overlooks the result
            // does not get the refused path.
            EXPECT_EQ(folder, "");
            EXPECT_EQ(found.reason.text(), at.string() + c.why);
        }
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
}

TEST_F(PrivateFileTest, APrivateFolderIsOwnerOnlyFromTheStart)
{
    // Cleared so that the 0700 checked below comes from make_private_folder and not from a strict
    // umask.
    const mode_t before = ::umask(0);
    std::set<std::string> made;
    for (int i = 0; i < 20; ++i) {
        std::string path = (folder_ / "run-XXXXXX").string();
        const cf::platform::Outcome<bool> folder = cf::platform::make_private_folder(path);
        ASSERT_TRUE(folder.value) << folder.reason.str();
        // The call replaces the X's in the string it is given, which is why each round starts
        // again from the template.
        EXPECT_NE(path, (folder_ / "run-XXXXXX").string());
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(cf::platform::owned_by_user(path));
        made.insert(path);
    }
    ::umask(before);
    // A set drops duplicates, so 20 entries mean that no name was handed out twice.
    EXPECT_EQ(made.size(), 20u);
    std::string missing = (folder_ / "gone" / "run-XXXXXX").string();
    EXPECT_FALSE(cf::platform::make_private_folder(missing).value);
}

TEST_F(PrivateFileTest, OwnedByUserAnswersForTheEntryItself)
{
    fs::create_symlink(victim_, folder_ / "link");
    EXPECT_TRUE(cf::platform::owned_by_user(victim_.string()));
    // The user owns both the link and the folder behind it, yet the answer is no: a link does not
    // count as the user's own entry.
    EXPECT_FALSE(cf::platform::owned_by_user((folder_ / "link").string()));
    EXPECT_FALSE(cf::platform::owned_by_user((folder_ / "missing").string()));
    if (other_user() < 0) GTEST_SKIP() << "giving a folder away takes root";
    fs::create_directory(folder_ / "theirs");
    ASSERT_EQ(::chown((folder_ / "theirs").c_str(), static_cast<uid_t>(other_user()), static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(cf::platform::owned_by_user((folder_ / "theirs").string()));
}

TEST_F(PrivateFileTest, ProcessRunningTellsARunningProcessFromAnEndedOne)
{
    EXPECT_TRUE(cf::platform::process_running(cf::platform::current_process_id()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit leaves at once, without running the exit handlers or flushing the output buffers that
    // the child copied from the test program.
    if (child == 0) ::_exit(0);
    int status = 0;
    // The wait has to come before the check: an ended child keeps its process id until its parent
    // has collected it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(cf::platform::process_running(static_cast<unsigned long>(child)));
    // 0 is no process to ask about; to kill it would mean the caller's own process group, so it
    // needs an answer of its own.
    EXPECT_FALSE(cf::platform::process_running(0));
}

TEST_F(PrivateFileTest, ASignalThatEndsTheProcessRemovesTheNamedFileAndFolder)
{
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        const fs::path run = folder_ / "run";
        fs::create_directory(run);
        write_all(run / "trace.log", "line\n");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child first puts the signal back to its default action, then names what to remove,
        // then raises the signal against itself. The exit after that is reached if the signal did
        // not end it, and the parent sees that as a normal exit.
        if (child == 0) {
            ::signal(signal_number, SIG_DFL);
            cf::platform::remove_when_ended((run / "trace.log").string(), run.string());
            ::raise(signal_number);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Removing the files must not swallow the signal: the parent still has to see a death by
        // that same signal.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
        EXPECT_FALSE(fs::exists(run));
        std::error_code ignored;
        // Clears what a failed removal left behind, so that the next signal starts with a new
        // folder.
        fs::remove_all(run, ignored);
    }
}

}  // namespace
}  // namespace platform_tests
