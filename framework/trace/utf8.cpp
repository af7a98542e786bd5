#include "utf8.hpp"

#include <cstddef>
#include <cstdlib>

namespace cf::trace {
namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_high_surrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point that starts at text[i]; i moves past it.
char32_t next_code_point(const char16_t* text, std::size_t& i) noexcept
{
    const char32_t unit = text[i++];
    if (is_high_surrogate(unit)) {
        const char32_t low = text[i];
        if (!is_low_surrogate(low)) return replacement;
        ++i;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return is_low_surrogate(unit) ? replacement : unit;
}

std::size_t encoded_size(char32_t code) noexcept
{
    if (code < 0x80) return 1;
    if (code < 0x800) return 2;
    if (code < 0x10000) return 3;
    return 4;
}

char* encode(char32_t code, char* out) noexcept
{
    const auto byte = [](char32_t value) { return static_cast<char>(static_cast<unsigned char>(value)); };
    switch (encoded_size(code)) {
    case 1:
        *out++ = byte(code);
        break;
    case 2:
        *out++ = byte(0xC0 | (code >> 6));
        *out++ = byte(0x80 | (code & 0x3F));
        break;
    case 3:
        *out++ = byte(0xE0 | (code >> 12));
        *out++ = byte(0x80 | ((code >> 6) & 0x3F));
        *out++ = byte(0x80 | (code & 0x3F));
        break;
    default:
        *out++ = byte(0xF0 | (code >> 18));
        *out++ = byte(0x80 | ((code >> 12) & 0x3F));
        *out++ = byte(0x80 | ((code >> 6) & 0x3F));
        *out++ = byte(0x80 | (code & 0x3F));
        break;
    }
    return out;
}

}  // namespace

char* narrow_copy(const char16_t* text) noexcept
{
    if (text == nullptr) return nullptr;
    std::size_t size = 0;
    for (std::size_t i = 0; text[i] != 0;) size += encoded_size(next_code_point(text, i));

    char* narrow = static_cast<char*>(std::malloc(size + 1));
    if (narrow == nullptr) return nullptr;
    char* out = narrow;
    for (std::size_t i = 0; text[i] != 0;) out = encode(next_code_point(text, i), out);
    *out = '\0';
    return narrow;
}

}  // namespace cf::trace
