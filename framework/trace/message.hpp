// A message text with its parameters filled in, kept on one line.
#ifndef CF_TRACE_MESSAGE_HPP
#define CF_TRACE_MESSAGE_HPP

#include <span>
#include <string>
#include <string_view>

#include "param_slot.hpp"

namespace cf::trace {

// Tab, line feed and carriage return become \t, \n and \r, so that a message stays one line.
void append_escaped(std::string& line, std::string_view text);

// %1..%9 take parameter N's text (an integer in decimal), %N:x an integer as 0x and eight
// upper-case hex digits; a % not naming a given parameter stays as it is. Parameters the text
// does not name follow in order, each after one space.
void append_message(std::string& line, std::string_view text, std::span<const ParamSlot> params);

}  // namespace cf::trace

#endif  // CF_TRACE_MESSAGE_HPP
