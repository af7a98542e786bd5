// The shape of a line: UTC time stamp, thread, category/component, level, message.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "trace_file.hpp"

namespace cf::trace::test {
namespace {

// The moment a well-shaped stamp names, read with the standard calendar rather than the
// library's own date arithmetic.
std::chrono::system_clock::time_point stamp_moment(const std::string& stamp)
{
    using namespace std::chrono;
    // Reads a decimal field by position: the digits "007" at offset 20 give 7 milliseconds. The
    // offsets hold only for a stamp whose shape has been checked first.
    const auto number = [&](std::size_t at, std::size_t width) { return std::stoi(stamp.substr(at, width)); };
    const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                              day{static_cast<unsigned>(number(8, 2))}};
    // sys_days is midnight UTC of the date, so adding the time of day gives a moment comparable
    // with system_clock::now().
    return sys_days{date} + hours{number(11, 2)} + minutes{number(14, 2)} + seconds{number(17, 2)} +
           milliseconds{number(20, 3)};
}

using CftraceLine = TraceFileTest;

// Brackets one write between two clock readings and expects the stamp to fall between them,
// besides checking the other fields.
TEST_F(CftraceLine, CarriesTheTimeThreadSourceLevelAndMessage)
{
    trace_set_level(4);
    // The stamp carries only milliseconds. For a write at 12.3456 s it may read 12.345, which
    // would lie before an unrounded reading, so the lower bound is floored too. The upper bound
    // needs no rounding.
    const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    ASSERT_EQ(write(3, "CUserProfile::Remove, Value not found"), RESULT_OK);
    const auto after = std::chrono::system_clock::now();

    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    // Must hold before the fields are used, since parse_line's result is dereferenced and the
    // stamp is read at fixed offsets.
    ASSERT_TRUE(is_trace_line(written[0], source_name, 3, "CUserProfile::Remove, Value not found"));
    const auto fields = parse_line(written[0]);
    EXPECT_EQ(fields->thread, std::to_string(platform::current_thread_id()));
    const auto moment = stamp_moment(fields->stamp);
    EXPECT_LE(before, moment) << fields->stamp;
    EXPECT_LE(moment, after) << fields->stamp;
}

// Writes through one engine from two threads and expects each line to carry the id of the thread
// that made the call, not of the one that created the engine.
TEST_F(CftraceLine, NamesTheThreadThatWrote)
{
    trace_set_level(2);
    unsigned long long writer = 0;
    // Joining before the second write fixes the order of the lines and makes it sound to read
    // writer here without a lock.
    std::thread([&] {
        writer = platform::current_thread_id();
        EXPECT_EQ(write(2, "from another thread"), RESULT_OK);
    }).join();
    ASSERT_EQ(write(2, "from the test's thread"), RESULT_OK);

    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(parse_line(written[0])->thread, std::to_string(writer));
    EXPECT_EQ(parse_line(written[1])->thread, std::to_string(platform::current_thread_id()));
    // The test's own thread is alive throughout, so the other thread cannot have been given the
    // same id.
    EXPECT_NE(writer, platform::current_thread_id());
}

TEST_F(CftraceLine, SourceIsCategorySlashComponent)
{
    struct Case {
        const char* category;
        const char* component;
        const char* source;
    };
    // Null and empty names both leave the slash in place. A raw tab would add a field and a raw
    // line feed would split the line, so both are expected as a backslash and a letter.
    const Case cases[] = {
        {"Core", "UserProfileComponent", "Core/UserProfileComponent"},
        {nullptr, nullptr, "/"},
        {"", "Store", "/Store"},
        {"Core", nullptr, "Core/"},
        // The source must not break the line's fields either.
        {"Co\tre", "Pro\nfile", "Co\\tre/Pro\\nfile"},
    };
    trace_set_level(2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.source);
        void* engine = nullptr;
        ASSERT_EQ(trace_engine_create(c.category, c.component, 0, 0, true, &engine, nullptr), RESULT_OK);
        EXPECT_EQ(trace_engine_write(engine, 0, 0, 2, "named", 0, 0, nullptr), RESULT_OK);
        EXPECT_EQ(trace_engine_destroy(engine), RESULT_OK);
        const auto written = lines();
        // Each pass adds one line to the same file, so after case i there are i + 1 lines and the
        // newest is at index i.
        ASSERT_EQ(written.size(), i + 1);
        EXPECT_TRUE(is_trace_line(written[i], c.source, 2, "named"));
    }
}

}  // namespace
}  // namespace cf::trace::test
