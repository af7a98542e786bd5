/*
 * Converts text between UTF-16 and UTF-8 by way of code points, putting U+FFFD in place of
 * whatever is ill-formed, so neither direction reports an error. Towards UTF-8, surrogate pairs
 * are joined and the append helper picks the encoded length. Towards UTF-16, the lead byte is
 * looked up first, its continuation bytes are gathered, and the result is split into a pair where
 * needed. Nothing is shared between calls.
 */
#include "utf8.h"

#include <cstdint>

namespace cf::foundation {
namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The size of c picks the form: U+20AC lies below 0x10000 and gives 0xE0|2, 0x80|2, 0x80|0x2C,
// that is E2 82 AC. Surrogates are not refused here, so the caller must have replaced them.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_utf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // What is left after the subtraction has 20 bits, ten for each half: U+1F600 leaves
        // 0xF600, which gives D83D and DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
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

bool sequence_start(std::uint8_t lead, SequenceStart& start)
{
    // E0, ED, F0 and F4 narrow the second byte. ED must be tested before the range E1 to EF that
    // contains it, or encoded surrogates would pass. Continuation bytes, C0, C1 and F5 upwards
    // start nothing.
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

}  // namespace

std::string utf8_from_utf16(std::u16string_view text)
{
    std::string out;
    // Only a lower bound, since one unit can need three bytes; the string grows as required.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            append_utf8(out, replacement);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string utf16_from_utf8(std::string_view text)
{
    std::u16string out;
    // An upper bound: no input byte yields more than one unit.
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
            out += static_cast<char16_t>(replacement);
            ++i;
            continue;
        }
        char32_t c = start.bits;
        std::size_t taken = 1;
        // For E2 82 AC, c goes from 2 to 0x82 to 0x20AC. Since taken starts at 1, the outer loop
        // moves on even when the second byte is refused.
        for (; taken < start.length && i + taken < text.size(); ++taken) {
            const auto next = static_cast<std::uint8_t>(text[i + taken]);
            const std::uint8_t low = taken == 1 ? start.second_low : 0x80;
            const std::uint8_t high = taken == 1 ? start.second_high : 0xBF;
            if (next < low || next > high) break;
            c = (c << 6) | (next & 0x3Fu);
        }
        // A truncated sequence is replaced as a whole; the byte that broke it starts afresh.
        append_utf16(out, taken == start.length ? c : replacement);
        i += taken;
    }
    return out;
}

}  // namespace cf::foundation
