// Where the lines go: the file named by CF_TRACE_FILE, otherwise standard error.
#ifndef CF_TRACE_OUTPUT_HPP
#define CF_TRACE_OUTPUT_HPP

#include <string_view>

namespace cf::trace {

// Writes the whole line with one write under the library's lock. CF_TRACE_FILE is read at every
// call; the open file is kept until the name changes. Unset, empty or unopenable: standard error.
void write_line(std::string_view line);

// Closes the kept file, for when no engine is left to write to it; the next write opens it again.
void release_file();

}  // namespace cf::trace

#endif  // CF_TRACE_OUTPUT_HPP
