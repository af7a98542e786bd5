// The library's own date arithmetic, checked against fixed moments and the standard calendar.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "framework/trace/time_stamp.hpp"

namespace cf::trace::test {
namespace {

using namespace std::chrono;

std::string stamp_of(system_clock::time_point moment)
{
    std::string line;
    // The library function only appends, so the empty string leaves the stamp alone in the result.
    append_time_stamp(line, moment);
    return line;
}

system_clock::time_point at_milliseconds(long long count)
{
    // The clock's tick differs between standard libraries, hence the cast from milliseconds to its
    // own duration.
    return system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(count)));
}

TEST(CftraceTimeStamp, NamesFixedMoments)
{
    struct Case {
        long long milliseconds;
        const char* stamp;
    };
    // -1 must fall into the last millisecond of 1969, which fails if the division rounds towards
    // zero. 1900 has no 29 February while 2000 has one, and one millisecond past 1735689599999
    // would be a new year.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1, "1970-01-01T00:00:00.001Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951827696789, "2000-02-29T12:34:56.789Z"},
        {4107542400000, "2100-03-01T00:00:00.000Z"},
        {1735689599999, "2024-12-31T23:59:59.999Z"},
        {-2203891201000, "1900-02-28T23:59:59.000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        EXPECT_EQ(stamp_of(at_milliseconds(c.milliseconds)), c.stamp);
    }
}

TEST(CftraceTimeStamp, TruncatesToTheMillisecond)
{
    // 999 microseconds are added to .999; rounding to the nearest millisecond would carry all the
    // way into 2025.
    const auto moment = at_milliseconds(1735689599999) + duration_cast<system_clock::duration>(microseconds(999));
    EXPECT_EQ(stamp_of(moment), "2024-12-31T23:59:59.999Z");
}

// Every day over three centuries (the clock's range ends in 2262), leap rules for 1900, 2000
// and 2100 included.
TEST(CftraceTimeStamp, AgreesWithTheStandardCalendarEveryDay)
{
    const sys_days first = year{1900} / January / 1;
    const sys_days last = year{2199} / December / 31;
    // Hour 13 together with 7, 9 and 42 shows that minutes, seconds and milliseconds are filled up
    // with zeros.
    const auto of_day = hours{13} + minutes{7} + seconds{9} + milliseconds{42};
    for (sys_days day = first; day <= last; day += days{1}) {
        const year_month_day date{day};
        char expected[32];
        std::snprintf(expected, sizeof expected, "%04d-%02u-%02uT13:07:09.042Z", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        const std::string got = stamp_of(system_clock::time_point(day) + of_day);
        // Stops at the first wrong day, since one mistake in the arithmetic could otherwise be
        // reported for nearly 110,000 days.
        if (got != expected) {
            ADD_FAILURE() << "got " << got << ", expected " << expected;
            return;
        }
    }
}

}  // namespace
}  // namespace cf::trace::test
