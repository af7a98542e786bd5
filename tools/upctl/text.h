// Text at the tool's edges: arguments and files are UTF-8, the component speaks framework strings.
#ifndef UPCTL_TEXT_H
#define UPCTL_TEXT_H

#include <string>
#include <string_view>

#include "cf/cf_handles.hpp"

namespace upctl {

// Invalid or truncated sequences become U+FFFD, so that every argument reaches the component.
std::u16string utf16_from_utf8(std::string_view text);

// A framework string with the text of `text`; throws std::bad_alloc when none can be made.
cf::unique_string framework_string(std::string_view text);

// The UTF-8 form of a framework string (lone surrogates become U+FFFD); empty for null.
std::string utf8_of(CFSTR s);
std::string utf8_from_utf16(std::u16string_view units);

// A name as the component keeps it: lower-cased unit by unit by the same platform primitive.
std::u16string folded_units(std::string_view name);
std::string folded(std::string_view name);

}  // namespace upctl

#endif  // UPCTL_TEXT_H
