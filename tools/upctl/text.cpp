#include "tools/upctl/text.h"

#include <climits>
#include <cstdint>
#include <new>

#include "platform/platform.h"

namespace upctl {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the sequence that `lead` starts, with the bits it contributes; 0 for a byte that
// cannot start one.
int sequence_length(unsigned char lead, char32_t& point) noexcept
{
    int length = 0;
    if (lead < 0x80) length = 1, point = lead;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2, point = lead & 0x1Fu;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, point = lead & 0x0Fu;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, point = lead & 0x07u;
    return length;
}

bool is_continuation(char byte) noexcept
{
    return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u;
}

// Overlong forms, surrogates and points above U+10FFFF are refused like broken bytes.
bool acceptable(char32_t point, int length) noexcept
{
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    return point >= smallest[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
}

void append_point(std::u16string& out, char32_t point)
{
    if (point < 0x10000) {
        out.push_back(static_cast<char16_t>(point));
    } else {
        point -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    }
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t point = 0;
        const int length = sequence_length(static_cast<unsigned char>(text[i]), point);
        if (length == 0) {
            append_point(out, kReplacement);
            ++i;
            continue;
        }
        int taken = 1;
        for (; taken < length && i + static_cast<std::size_t>(taken) < text.size() &&
               is_continuation(text[i + static_cast<std::size_t>(taken)]);
             ++taken)
            point = (point << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(taken)]) & 0x3Fu);
        // A cut-off sequence is one replacement; reading resumes at the byte that cut it off.
        append_point(out, taken == length && acceptable(point, length) ? point : kReplacement);
        i += static_cast<std::size_t>(taken);
    }
    return out;
}

namespace {

cf::unique_string framework_string_of(std::u16string_view units)
{
    if (units.size() > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
    cf::unique_string out;
    if (CF_FAILED(CfCreateCFSTRfromWCHAR(units.data(), static_cast<int32_t>(units.size()), out.put())) || !out)
        throw std::bad_alloc();
    return out;
}

}  // namespace

cf::unique_string framework_string(std::string_view text)
{
    return framework_string_of(utf16_from_utf8(text));
}

std::string utf8_of(CFSTR s)
{
    if (s == nullptr) return {};
    uint32_t size = 0;
    if (CF_FAILED(CfCreateUTF8fromCFSTR(s, -1, nullptr, &size)) || size == 0) return {};
    std::string out(size, '\0');
    if (CF_FAILED(CfCreateUTF8fromCFSTR(s, -1, out.data(), &size))) return {};
    out.resize(size - 1);  // the terminating zero byte
    return out;
}

}  // namespace upctl

namespace upctl {

std::string utf8_from_utf16(std::u16string_view units)
{
    return utf8_of(framework_string_of(units).get());
}

}  // namespace upctl

namespace upctl {

std::u16string folded_units(std::string_view name)
{
    static const cf::platform::locale_handle locale = cf::platform::create_user_locale();
    std::u16string units = utf16_from_utf8(name);
    cf::platform::lower_case(locale, units.data(), units.size());
    return units;
}

std::string folded(std::string_view name)
{
    return utf8_from_utf16(folded_units(name));
}

}  // namespace upctl
