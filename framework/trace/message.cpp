/*
 * Builds the message part of a trace line by appending to a string the caller owns. One pass over
 * the text copies characters in escaped form and swaps placeholders for parameters, noting which
 * were used; a second pass adds the unused ones. Parameter text is escaped like the message
 * itself, so neither can break the line.
 */
#include "message.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace cf::trace {
namespace {

void append_escaped_char(std::string& line, char c)
{
    switch (c) {
    case '\t':
        line += "\\t";
        break;
    case '\n':
        line += "\\n";
        break;
    case '\r':
        line += "\\r";
        break;
    default:
        line += c;
        break;
    }
}

void append_hex(std::string& line, std::int32_t number)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    // Unsigned, so that a negative number shows its two's complement bits: -1 gives 0xFFFFFFFF and
    // 5 gives 0x00000005.
    const auto value = static_cast<std::uint32_t>(number);
    line += "0x";
    for (int shift = 28; shift >= 0; shift -= 4) line += digits[(value >> shift) & 0xF];
}

void append_decimal(std::string& line, std::int32_t number)
{
    // The longest value, -2147483648, takes 11 characters, so to_chars cannot run out of room.
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    line.append(buffer, result.ptr);
}

// A text parameter shows its text under both forms.
void append_param(std::string& line, const ParamSlot& param, bool hex)
{
    // A cleared slot or a null text appends nothing.
    if (param.type == TRACE_PARAM_INT32) {
        if (hex)
            append_hex(line, param.number);
        else
            append_decimal(line, param.number);
    } else if (param.type == TRACE_PARAM_TEXT && param.text != nullptr) {
        append_escaped(line, param.text);
    }
}

}  // namespace

void append_escaped(std::string& line, std::string_view text)
{
    for (const char c : text) append_escaped_char(line, c);
}

void append_message(std::string& line, std::string_view text, std::span<const ParamSlot> params)
{
    std::array<bool, max_params> named{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const auto index = static_cast<std::size_t>(text[i + 1] - '1');
            if (index < params.size()) {
                // i + 2 is at most text.size() here, so compare cannot throw; a text ending right
                // after the digit simply does not match.
                const bool hex = text.compare(i + 2, 2, ":x") == 0;
                append_param(line, params[index], hex);
                named[index] = true;
                // The loop's own increment skips the last character: 3 + 1 for %1:x, 1 + 1 for %1.
                // Only one digit counts, so %12 is parameter 1 followed by a 2.
                i += hex ? 3 : 1;
                continue;
            }
        }
        append_escaped_char(line, text[i]);
    }
    // With parameters 5 and 7, the text "%2" becomes "7 5".
    for (std::size_t index = 0; index < params.size(); ++index) {
        if (named[index]) continue;
        line += ' ';
        append_param(line, params[index], false);
    }
}

}  // namespace cf::trace
