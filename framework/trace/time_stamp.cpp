/*
 * Appends a moment to a line as UTC date and time, using integer arithmetic alone. The moment is
 * rounded down to a millisecond and then to a day; the day number becomes year, month and day, the
 * rest of the day becomes the time, and each part is padded with zeros to its fixed width.
 */
#include "time_stamp.hpp"

#include <charconv>
#include <cstdint>

namespace cf::trace {
namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to the Gregorian date, counted in 400-year eras that start on 1 March,
// so that the leap day is the last day of an era's year.
CivilDate civil_from_days(std::int64_t days) noexcept
{
    days += 719468;  // 0000-03-01 to 1970-01-01
    // Division rounds towards zero, so negative days are shifted first to land in the era before:
    // -1 gives era -1 and day_of_era 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);                                 // [0, 146096]
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;  // [0, 399]
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // [0, 365]
    // Five months from March on span 153 days. For 1970-01-01 day_of_year is 306, so this gives
    // 10, which becomes month 1, day 1.
    const unsigned month_from_march = (5 * day_of_year + 2) / 153;                                      // [0, 11]
    const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year: 1969 becomes 1970.
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

void append_padded(std::string& line, std::int64_t value, std::size_t width)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const auto length = static_cast<std::size_t>(result.ptr - buffer);
    if (length < width) line.append(width - length, '0');
    line.append(buffer, length);
}

}  // namespace

void append_time_stamp(std::string& line, std::chrono::system_clock::time_point moment)
{
    using namespace std::chrono;
    const auto millisecond = floor<milliseconds>(moment);
    const auto day = floor<days>(millisecond);
    const CivilDate date = civil_from_days(day.time_since_epoch().count());
    // Rounding down keeps this between 0 and 86399999, before 1970 too. 45296789 gives 12, 34, 56
    // and 789 below.
    const std::int64_t of_day = (millisecond - day).count();

    append_padded(line, date.year, 4);
    line += '-';
    append_padded(line, date.month, 2);
    line += '-';
    append_padded(line, date.day, 2);
    line += 'T';
    append_padded(line, of_day / 3600000, 2);
    line += ':';
    append_padded(line, of_day / 60000 % 60, 2);
    line += ':';
    append_padded(line, of_day / 1000 % 60, 2);
    line += '.';
    append_padded(line, of_day % 1000, 3);
    line += 'Z';
}

}  // namespace cf::trace
