/*
 * Makes a malloc'd UTF-8 copy of UTF-16 text, measuring it first so that one allocation holds the
 * bytes and their ending zero.
 */
#include "utf8.hpp"

#include <cstdlib>
#include <string_view>

#include "framework/text/utf.h"

namespace cf::trace {

char* narrow_copy(const char16_t* text) noexcept
{
    if (text == nullptr) return nullptr;
    const std::u16string_view units(text);
    char* narrow = static_cast<char*>(std::malloc(cf::text::utf8_size(units) + 1));
    if (narrow == nullptr) return nullptr;
    *cf::text::encode_utf8(units, narrow) = '\0';
    return narrow;
}

}  // namespace cf::trace
