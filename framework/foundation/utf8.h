// Conversions between the 16-bit text of keys and creation strings and the UTF-8 of
// environment variables, registry files and trace messages.
#ifndef CF_FOUNDATION_UTF8_H
#define CF_FOUNDATION_UTF8_H

#include <string>
#include <string_view>

namespace cf::foundation {

// A lone surrogate becomes U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);

// Each maximal ill-formed subsequence (a stray byte, a truncated or overlong sequence, an
// encoded surrogate, a value above U+10FFFF) becomes one U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace cf::foundation

#endif  // CF_FOUNDATION_UTF8_H
