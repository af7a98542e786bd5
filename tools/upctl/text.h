// Text at the tool's edges: arguments and files are UTF-8, the component speaks framework strings.
#ifndef UPCTL_TEXT_H
#define UPCTL_TEXT_H

#include <string>
#include <string_view>

#include "cf/cf_handles.hpp"
#include "framework/cxx/text_of.h"
#include "framework/text/utf.h"

namespace upctl {

// Broken UTF-8 becomes U+FFFD (a whole sequence of a value not allowed as one) and lone
// surrogates become U+FFFD, so that every argument reaches the component and every answer can be
// printed.
inline std::u16string utf16_from_utf8(std::string_view text)
{
    return cf::text::utf16_from_utf8(text, cf::text::Utf8Replacement::whole_sequence);
}
using cf::text::utf8_from_utf16;

// A framework string with the text of `text`; throws std::bad_alloc when none can be made.
cf::unique_string framework_string(std::string_view text);

// The UTF-8 form of a framework string; empty for null.
using cf::utf8_of;

// A name as the component keeps it: folded by the same table, made from the same platform
// locale.
std::u16string folded_units(std::string_view name);
std::string folded(std::string_view name);

// What the messages show of a text from the input (a file, an argument, a shell line): its first
// kEchoed bytes, whole characters, and its length, so that a huge name, value or number does not
// fill the message.
inline constexpr std::size_t kEchoed = 40;
std::string echoed(std::string_view text);

}  // namespace upctl

#endif  // UPCTL_TEXT_H
