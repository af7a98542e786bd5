/*
 * Derives a key's environment variable name and compares keys, both with an ASCII-only
 * upper-casing that does not depend on the locale.
 */
#include "plugin_key.h"

namespace cf::foundation {
namespace {

char ascii_upper(char c) noexcept
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string plugin_variable_name(std::u16string_view key)
{
    std::string name = "CF_PLUGIN_";
    name.reserve(name.size() + key.size());
    for (const char16_t unit : key) {
        const char c = unit < 0x80 ? ascii_upper(static_cast<char>(unit)) : '_';
        // Different keys can share a name: "my.key" and "my-key" both give CF_PLUGIN_MY_KEY.
        name += (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    }
    return name;
}

bool same_key(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

}  // namespace cf::foundation
