/*
 * Takes a plug-in value apart at its first two bars and checks each piece before anything is
 * handed out. The class identifier is checked by length and fixed positions first, which is what
 * lets the digit reader index the text without bounds checks of its own. Outputs are assigned only
 * once the whole input has been accepted.
 */
#include "plugin_entry.h"

#include <cstdint>

namespace cf::foundation {
namespace {

int hex_digit(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `digits` hexadecimal digits from `text` at `at` into `value`.
bool read_hex(std::string_view text, std::size_t at, std::size_t digits, std::uint32_t& value) noexcept
{
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        // Nothing here checks the length, so the caller must ensure that `at + digits` lies within
        // the text.
        const int digit = hex_digit(text[at + i]);
        if (digit < 0) return false;
        // Each digit moves the earlier ones up by four bits: "1F" gives 1, then 0x1F. Eight digits
        // just fill the 32 bits.
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::string_view trim_blanks(std::string_view text) noexcept
{
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool parse_class_id(std::string_view text, CfGuid& id) noexcept
{
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    // The opening brace is at 0, so the groups start at 1, 10, 15, 20 and 25, with a dash before
    // each but the first.
    if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
    std::uint32_t d1 = 0, d2 = 0, d3 = 0, b01 = 0;
    if (!read_hex(text, 1, 8, d1) || !read_hex(text, 10, 4, d2) || !read_hex(text, 15, 4, d3) ||
        !read_hex(text, 20, 4, b01))
        return false;
    CfGuid out{d1, static_cast<std::uint16_t>(d2), static_cast<std::uint16_t>(d3), {}};
    // The fourth group is read as one number and split high byte first: C0A1 gives d4[0] = 0xC0
    // and d4[1] = 0xA1.
    out.d4[0] = static_cast<std::uint8_t>(b01 >> 8);
    out.d4[1] = static_cast<std::uint8_t>(b01);
    for (std::size_t i = 0; i < 6; ++i) {
        std::uint32_t byte = 0;
        // The pairs of the last group start at 25, 27 and so on up to 35, just before the closing
        // brace at 37.
        if (!read_hex(text, 25 + 2 * i, 2, byte)) return false;
        out.d4[2 + i] = static_cast<std::uint8_t>(byte);
    }
    id = out;
    return true;
}

bool parse_plugin_entry(std::string_view value, PluginEntry& entry, std::string& reason)
{
    const auto first_bar = value.find('|');
    if (first_bar == std::string_view::npos) {
        reason = "no '|' between module path and class identifier";
        return false;
    }
    const std::string_view path = trim_blanks(value.substr(0, first_bar));
    if (path.empty()) {
        reason = "empty module path";
        return false;
    }
    const std::string_view rest = value.substr(first_bar + 1);
    const auto second_bar = rest.find('|');
    // Without a second bar the position is npos, and substr then takes all that remains.
    const std::string_view class_text = trim_blanks(rest.substr(0, second_bar));
    CfGuid class_id{};
    if (!parse_class_id(class_text, class_id)) {
        reason = "class identifier is not of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
        return false;
    }
    entry.module_path = path;
    entry.class_id = class_id;
    // Clears what an earlier use of `entry` may have left there.
    if (second_bar == std::string_view::npos) entry.creation.reset();
    else entry.creation = std::string(rest.substr(second_bar + 1));
    return true;
}

}  // namespace cf::foundation
