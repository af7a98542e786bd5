// The UTC time stamp that starts every line.
#ifndef CF_TRACE_TIME_STAMP_HPP
#define CF_TRACE_TIME_STAMP_HPP

#include <chrono>
#include <string>

namespace cf::trace {

// Appends "YYYY-MM-DDTHH:MM:SS.mmmZ". The date is computed here rather than by the C library,
// so that both platforms run the same code.
void append_time_stamp(std::string& line, std::chrono::system_clock::time_point moment);

}  // namespace cf::trace

#endif  // CF_TRACE_TIME_STAMP_HPP
