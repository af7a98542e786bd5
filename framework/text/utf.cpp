#include "framework/text/utf.h"

#include <cstdint>

namespace cf::text {
namespace {

constexpr bool is_high_surrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point that starts at text[i]; i moves past it.
char32_t next_code_point(std::u16string_view text, std::size_t& i) noexcept
{
    const char32_t unit = text[i++];
    if (is_high_surrogate(unit) && i < text.size() && is_low_surrogate(text[i])) {
        const char32_t low = text[i++];
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return is_high_surrogate(unit) || is_low_surrogate(unit) ? replacement_character : unit;
}

constexpr std::size_t encoded_size(char32_t point) noexcept
{
    return point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
}

char* encode(char32_t point, char* out) noexcept
{
    const auto byte = [](char32_t value) { return static_cast<char>(static_cast<unsigned char>(value)); };
    switch (encoded_size(point)) {
    case 1:
        *out++ = byte(point);
        break;
    case 2:
        *out++ = byte(0xC0 | (point >> 6));
        *out++ = byte(0x80 | (point & 0x3F));
        break;
    case 3:
        *out++ = byte(0xE0 | (point >> 12));
        *out++ = byte(0x80 | ((point >> 6) & 0x3F));
        *out++ = byte(0x80 | (point & 0x3F));
        break;
    default:
        *out++ = byte(0xF0 | (point >> 18));
        *out++ = byte(0x80 | ((point >> 12) & 0x3F));
        *out++ = byte(0x80 | ((point >> 6) & 0x3F));
        *out++ = byte(0x80 | (point & 0x3F));
        break;
    }
    return out;
}

void append_utf16(std::u16string& out, char32_t point)
{
    if (point < 0x10000) {
        out += static_cast<char16_t>(point);
    } else {
        point -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (point >> 10));
        out += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    }
}

// The sequence a lead byte starts: its length, its payload bits and the range its second byte
// must lie in (which excludes overlong forms, encoded surrogates and values above U+10FFFF).
struct SequenceStart {
    std::size_t length;
    char32_t bits;
    std::uint8_t second_low;
    std::uint8_t second_high;
};

bool sequence_start(std::uint8_t lead, SequenceStart& start) noexcept
{
    if (lead >= 0xC2 && lead <= 0xDF) start = {2, lead & 0x1Fu, 0x80, 0xBF};
    else if (lead == 0xE0) start = {3, 0x0, 0xA0, 0xBF};
    else if (lead == 0xED) start = {3, 0xD, 0x80, 0x9F};
    else if (lead >= 0xE1 && lead <= 0xEF) start = {3, lead & 0x0Fu, 0x80, 0xBF};
    else if (lead == 0xF0) start = {4, 0x0, 0x90, 0xBF};
    else if (lead == 0xF4) start = {4, 0x4, 0x80, 0x8F};
    else if (lead >= 0xF1 && lead <= 0xF3) start = {4, lead & 0x07u, 0x80, 0xBF};
    else return false;
    return true;
}

// Whether a sequence of `length` bytes may encode `point`: no overlong form, no surrogate, nothing
// above U+10FFFF (always so when the second byte was checked against its lead).
constexpr bool allowed(char32_t point, std::size_t length) noexcept
{
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    return point >= smallest[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
}

}  // namespace

std::size_t utf8_size(std::u16string_view text) noexcept
{
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size();) size += encoded_size(next_code_point(text, i));
    return size;
}

char* encode_utf8(std::u16string_view text, char* out) noexcept
{
    for (std::size_t i = 0; i < text.size();) out = encode(next_code_point(text, i), out);
    return out;
}

std::string utf8_from_utf16(std::u16string_view text)
{
    std::string out(utf8_size(text), '\0');
    encode_utf8(text, out.data());
    return out;
}

std::u16string utf16_from_utf8(std::string_view text, Utf8Replacement replacement)
{
    const bool whole_sequence = replacement == Utf8Replacement::whole_sequence;
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        }
        SequenceStart start{};
        if (!sequence_start(lead, start)) {
            out += static_cast<char16_t>(replacement_character);
            ++i;
            continue;
        }
        char32_t point = start.bits;
        std::size_t taken = 1;
        for (; taken < start.length && i + taken < text.size(); ++taken) {
            const auto next = static_cast<std::uint8_t>(text[i + taken]);
            // Whole sequences take any continuation byte and judge the value at the end.
            const std::uint8_t low = taken == 1 && !whole_sequence ? start.second_low : 0x80;
            const std::uint8_t high = taken == 1 && !whole_sequence ? start.second_high : 0xBF;
            if (next < low || next > high) break;
            point = (point << 6) | (next & 0x3Fu);
        }
        // A truncated sequence is replaced as a whole; the byte that broke it starts afresh.
        append_utf16(out, taken == start.length && allowed(point, start.length) ? point : replacement_character);
        i += taken;
    }
    return out;
}

}  // namespace cf::text
