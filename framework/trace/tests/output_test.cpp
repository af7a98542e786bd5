// Where lines go and that they arrive whole: the trace file, standard error, many writers.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "environment.hpp"
#include "trace_file.hpp"

namespace cf::trace::test {
namespace {

using CftraceOutput = TraceFileTest;
namespace fs = std::filesystem;

TEST_F(CftraceOutput, CreatesTheFileForTheOwnerOnly)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows files carry access lists, not mode bits";
#else
    // Mode bits are given when a file is created, so a file left from earlier would make the check
    // below say nothing about the library.
    ASSERT_FALSE(fs::exists(path_));
    trace_set_level(2);
    ASSERT_EQ(write(2, "first line"), RESULT_OK);
    // The mask keeps the nine read, write and execute bits, so that the comparison with owner read
    // and write is exact.
    const fs::perms mode = fs::status(path_).permissions() & fs::perms::all;
    EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(CftraceOutput, AppendsToWhatTheFileHolds)
{
    {
        // The inner block closes the stream, so the earlier line is in the file before the library
        // opens it. Binary mode keeps the line feed a single byte on every platform.
        std::ofstream earlier(path_, std::ios::binary);
        earlier << "earlier line\n";
    }
    trace_set_level(2);
    ASSERT_EQ(write(2, "appended"), RESULT_OK);
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "earlier line");
    EXPECT_TRUE(is_trace_line(written[1], source_name, 2, "appended"));
}

TEST_F(CftraceOutput, FollowsTheVariableFromWriteToWrite)
{
    const fs::path second = unique_trace_path("second");
    trace_set_level(2);
    ASSERT_EQ(write(2, "one"), RESULT_OK);
    // The same engine stays in use while the variable changes, so the library has to look at the
    // path again for each write. Going back to the first path must append: "three" has to follow
    // "one", not replace it.
    set_environment("CF_TRACE_FILE", second.string().c_str());
    ASSERT_EQ(write(2, "two"), RESULT_OK);
    set_environment("CF_TRACE_FILE", path_.string().c_str());
    ASSERT_EQ(write(2, "three"), RESULT_OK);

    const auto first_lines = lines();
    ASSERT_EQ(first_lines.size(), 2u);
    EXPECT_TRUE(is_trace_line(first_lines[0], source_name, 2, "one"));
    EXPECT_TRUE(is_trace_line(first_lines[1], source_name, 2, "three"));
    std::vector<std::string> second_lines;
    // The second file is not the fixture's, so it is read with read_file directly and removed by
    // the test itself.
    EXPECT_TRUE(split_lines(read_file(second), second_lines));
    ASSERT_EQ(second_lines.size(), 1u);
    EXPECT_TRUE(is_trace_line(second_lines[0], source_name, 2, "two"));
    std::error_code ignored;
    fs::remove(second, ignored);
}

TEST_F(CftraceOutput, LetsGoOfTheFileWithTheLastEngine)
{
    trace_set_level(2);
    ASSERT_EQ(write(2, "before"), RESULT_OK);
    ASSERT_EQ(trace_engine_destroy(engine_), RESULT_OK);
    // TearDown destroys whatever engine_ holds; null keeps it from destroying this one a second
    // time if an assertion ends the test early.
    engine_ = nullptr;
    // On POSIX systems an open file can be removed too, so there it is the single line read back
    // at the end that shows the library opened a new file.
    ASSERT_TRUE(fs::remove(path_));

    // Same name, new file: the lines must not go on into the removed one.
    ASSERT_EQ(trace_engine_create("Core", "UserProfileComponent", 0, 0, true, &engine_, nullptr), RESULT_OK);
    // The level is not set again, so this write also depends on level 2 outliving the last engine.
    ASSERT_EQ(write(2, "after"), RESULT_OK);
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(is_trace_line(written[0], source_name, 2, "after"));
}

TEST_F(CftraceOutput, GoesToStandardErrorWithoutAUsableFile)
{
    struct Case {
        const char* name;
        const char* file;
    };
    // Nothing creates the folder, so opening a file in it fails.
    const fs::path unopenable = unique_trace_path("folder") / "trace.log";
    // The table keeps only c_str() of this name, so the string has to outlive the loop.
    const std::string unopenable_name = unopenable.string();
    const Case cases[] = {
        {"unset", nullptr},
        {"empty", ""},
        {"in a folder that does not exist", unopenable_name.c_str()},
    };
    trace_set_level(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_environment("CF_TRACE_FILE", c.file);
        ::testing::internal::CaptureStderr();
        const CFRESULT result = write(2, "to standard error\t%1");
        // The capture ends before the first check, so an assertion that returns early cannot leave
        // standard error redirected.
        const std::string captured = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, RESULT_OK);
        std::vector<std::string> written;
        EXPECT_TRUE(split_lines(captured, written));
        ASSERT_EQ(written.size(), 1u);
        // No parameters are passed, so "%1" stays as it is, while the tab is still escaped and the
        // line keeps its five fields.
        EXPECT_TRUE(is_trace_line(written[0], source_name, 2, "to standard error\\t%1"));
    }
    // Falling back must leave nothing on disk: neither the missing folder's file nor the fixture's
    // own, which the variable no longer names.
    EXPECT_FALSE(fs::exists(unopenable));
    EXPECT_FALSE(fs::exists(path_));
}

// A trace file name in a shared folder where another user planted something: the lines must not
// reach the planted thing (nor what a link points to), and standard error says why once.
TEST_F(CftraceOutput, RefusesAFileThatAnotherUserCouldReach)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX links, modes and owners";
#else
    struct Case {
        const char* name;
        bool (*plant)(const fs::path& at, const fs::path& victim);
        const char* why;
    };
    const Case cases[] = {
        {"a link to another's file", [](const fs::path& at, const fs::path& victim) {
             fs::create_symlink(victim, at);
             return true;
         }, "is a symbolic link"},
        {"a file made writable by anyone", [](const fs::path& at, const fs::path&) {
             std::ofstream{at};
             fs::permissions(at, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
             return true;
         }, "is writable by others"},
        {"another user's file", [](const fs::path& at, const fs::path&) {
             std::ofstream{at};
             fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write);
             return ::geteuid() == 0 && ::chown(at.c_str(), 65534, static_cast<gid_t>(-1)) == 0;
         }, "is owned by another user"},
        {"a FIFO that no one reads", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; },
         "is not a regular file"},
    };
    const fs::path victim = unique_trace_path("victim");
    trace_set_level(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream(victim, std::ios::binary) << "the victim's own\n";
        }
        // A name of its own per case: a name already refused is not tried again.
        const fs::path at = unique_trace_path("planted");
        std::error_code ignored;
        if (!c.plant(at, victim)) {
            fs::remove(at, ignored);
            continue;  // giving a file away takes root
        }
        set_environment("CF_TRACE_FILE", at.string().c_str());
        ::testing::internal::CaptureStderr();
        const CFRESULT result = write(2, "private line");
        const std::string captured = ::testing::internal::GetCapturedStderr();
        set_environment("CF_TRACE_FILE", nullptr);
        EXPECT_EQ(result, RESULT_OK);
        std::vector<std::string> written;
        EXPECT_TRUE(split_lines(captured, written));
        ASSERT_EQ(written.size(), 2u) << captured;
        EXPECT_EQ(written[0],
                  "CF_TRACE_FILE is not used, trace lines go to standard error: " + at.string() + " " + c.why);
        EXPECT_TRUE(is_trace_line(written[1], source_name, 2, "private line"));
        EXPECT_EQ(read_file(victim), "the victim's own\n");
        if (fs::is_regular_file(fs::symlink_status(at))) {
            EXPECT_EQ(read_file(at), "");
        }
        fs::remove(at, ignored);
    }
    std::error_code ignored;
    fs::remove(victim, ignored);
#endif
}

// Every line of every writer present once, whole, and in its writer's order.
::testing::AssertionResult holds_every_line(const std::vector<std::string>& lines, int writers, int per_writer)
{
    // next[w] is the index due from writer w. A lost, repeated or swapped line breaks the match at
    // the line where it shows, while lines of different writers may mix freely.
    std::vector<int> next(static_cast<std::size_t>(writers), 0);
    std::vector<std::string> thread_of(static_cast<std::size_t>(writers));
    for (const std::string& line : lines) {
        const auto fields = parse_line(line);
        int writer = -1;
        int index = -1;
        // The trailing %c must find nothing, so that sscanf returns exactly 2. Anything after the
        // second number, such as the start of another line run into this one, would make it 3.
        char tail = 0;
        if (!fields || !is_time_stamp(fields->stamp) || fields->source != source_name || fields->level != "2" ||
            std::sscanf(fields->message.c_str(), "writer %d line %d%c", &writer, &index, &tail) != 2 || writer < 0 ||
            writer >= writers)
            return ::testing::AssertionFailure() << "broken line \"" << line << "\"";
        const auto w = static_cast<std::size_t>(writer);
        if (index != next[w])
            return ::testing::AssertionFailure() << "writer " << writer << " line " << index << " where line "
                                                 << next[w] << " was due";
        ++next[w];
        // A writer's first line fixes its thread id, and each later line must carry the same one.
        if (thread_of[w].empty()) thread_of[w] = fields->thread;
        if (fields->thread != thread_of[w])
            return ::testing::AssertionFailure() << "writer " << writer << " changed thread id to " << fields->thread;
    }
    // The order check cannot see lines missing from the end of a writer's sequence; the final
    // counts can.
    for (int w = 0; w < writers; ++w)
        if (next[static_cast<std::size_t>(w)] != per_writer)
            return ::testing::AssertionFailure() << "writer " << w << " has " << next[static_cast<std::size_t>(w)]
                                                 << " lines, expected " << per_writer;
    // A set drops duplicates, so a smaller size means that two writers reported the same id.
    if (std::set<std::string>(thread_of.begin(), thread_of.end()).size() != thread_of.size())
        return ::testing::AssertionFailure() << "two writers share a thread id";
    return ::testing::AssertionSuccess();
}

TEST_F(CftraceOutput, ConcurrentWritersKeepEveryLineWhole)
{
    constexpr int writers = 8;
    constexpr int per_writer = 2000;
    trace_set_level(2);
    std::vector<std::thread> threads;
    // Each thread touches only its own element, so no lock is needed, and the counts are checked
    // on the test's thread after the joins.
    std::array<int, writers> failures{};
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([this, w, &failures] {
            for (std::int32_t index = 0; index < per_writer; ++index) {
                // Every thread has its own record; only the engine is shared. Zeroed slots give
                // the clear below defined contents even when an init failed.
                std::array<TraceParam, 9> record{};
                std::int32_t writer = w;
                const bool filled = trace_param_init(&record[0], TRACE_PARAM_INT32, &writer) == RESULT_OK &&
                                    trace_param_init(&record[1], TRACE_PARAM_INT32, &index) == RESULT_OK;
                if (!filled || trace_engine_write(engine_, 0, 0, 2, "writer %1 line %2", 0, 2, record.data()) != RESULT_OK)
                    ++failures[static_cast<std::size_t>(w)];
                (void)trace_param_clear(record.data(), 2);
            }
        });
    }
    // All writers must be done before the counts and the file are read, and before TearDown
    // destroys the engine they write through.
    for (auto& thread : threads) thread.join();
    for (const int failed : failures) EXPECT_EQ(failed, 0);
    EXPECT_TRUE(holds_every_line(lines(), writers, per_writer));
}

}  // namespace
}  // namespace cf::trace::test
