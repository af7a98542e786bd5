// The one conversion between the framework's 16-bit text and the UTF-8 of files, environment
// variables, arguments and messages. Bad input never stops a conversion; it is replaced:
// - UTF-16 to UTF-8: a surrogate that is not half of a pair becomes U+FFFD;
// - UTF-8 to UTF-16: each maximal ill-formed subsequence (a stray byte, a truncated or overlong
//   sequence, an encoded surrogate, a value above U+10FFFF) becomes one U+FFFD. Command-line
//   arguments have always been read with one variation (Utf8Replacement::whole_sequence).
// Zero units and zero bytes convert like any other.
#ifndef CF_TEXT_UTF_H
#define CF_TEXT_UTF_H

#include <cstddef>
#include <string>
#include <string_view>

namespace cf::text {

inline constexpr char32_t replacement_character = 0xFFFD;

// Bytes of the UTF-8 form of `text`, without a terminating zero.
std::size_t utf8_size(std::u16string_view text) noexcept;
// Writes the utf8_size(text) bytes of the UTF-8 form at `out`; returns the end of what it wrote.
char* encode_utf8(std::u16string_view text, char* out) noexcept;

std::string utf8_from_utf16(std::u16string_view text);

enum class Utf8Replacement {
    // One U+FFFD for each maximal ill-formed subsequence (files, environment, registry values).
    maximal_subpart,
    // One U+FFFD for a whole sequence whose continuation bytes are all there but whose value is
    // not allowed (overlong, an encoded surrogate, above U+10FFFF), as upctl has always stored
    // such arguments; a stray byte or a cut-off sequence is replaced as under maximal_subpart.
    whole_sequence,
};
std::u16string utf16_from_utf8(std::string_view text,
                               Utf8Replacement replacement = Utf8Replacement::maximal_subpart);

}  // namespace cf::text

#endif  // CF_TEXT_UTF_H
