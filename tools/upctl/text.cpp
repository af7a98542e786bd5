/*
 * Converts text between UTF-8 and 16-bit units, folds names, and quotes or shortens text for
 * output. Where lone surrogates need care, split_at_surrogates cuts a UTF-8 text into ordinary
 * runs, which go to cf::text or the JSON library, and single units, which each caller writes in
 * its own form; utf8_from_utf16 does the reverse cut on units. Folding works on the units, so a
 * name is converted, lowered in place and converted back. The folding locales are function
 * statics, made at the first call and kept.
 */
#include "tools/upctl/text.h"

#include <climits>
#include <cstdio>
#include <cstdint>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/text/folding.h"

namespace upctl {
namespace {

// A surrogate's sequence: ED A0..BF 80..BF, which valid UTF-8 never holds.
bool surrogate_at(std::string_view text, std::size_t i) noexcept
{
    // The length is tested first, so no byte past the end is read. ED also begins ordinary
    // characters: in ED 9F BF the second byte gives 80 under the mask, not A0, so it is no
    // surrogate.
    return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
           (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0 && (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
}

// Call it only where surrogate_at holds. ED A0 BD gives D000 | 20 << 6 | 3D = D83D.
char16_t surrogate_unit(std::string_view text, std::size_t i) noexcept
{
    return static_cast<char16_t>(0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                                 (static_cast<unsigned char>(text[i + 2]) & 0x3F));
}

// Calls `segment` for each run of text between surrogate sequences and `unit` for each of them.
template <typename Segment, typename Unit>
void split_at_surrogates(std::string_view text, Segment&& segment, Unit&& unit)
{
    std::size_t start = 0;
    for (std::size_t i = text.find('\xED'); i != std::string_view::npos; i = text.find('\xED', i + 1)) {
        if (!surrogate_at(text, i)) continue;
        segment(text.substr(start, i - start));
        unit(surrogate_unit(text, i));
        start = i + 3;
        // Leaves i on the last byte of the sequence, so the next search starts right after it.
        // Runs may be empty, as when two sequences touch or the text begins with one.
        i += 2;
    }
    segment(text.substr(start));
}

std::string hex4(char16_t unit)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i, unit = static_cast<char16_t>(unit >> 4)) out[static_cast<std::size_t>(i)] = kDigits[unit & 0xF];
    return out;
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view text)
{
    std::u16string out;
    // Two sequences side by side can form a pair: ED A0 BD ED B8 80 becomes D83D DE00, which
    // utf8_from_utf16 writes as one four-byte character.
    split_at_surrogates(
        text, [&](std::string_view part) { out += cf::text::utf16_from_utf8(part, cf::text::Utf8Replacement::whole_sequence); },
        [&](char16_t unit) { out += unit; });
    return out;
}

std::string utf8_from_utf16(std::u16string_view units)
{
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit < 0xD800 || unit > 0xDFFF) continue;
        if (unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;  // a pair: UTF-8 holds it
            continue;
        }
        out += cf::text::utf8_from_utf16(units.substr(start, i - start));
        out += static_cast<char>(0xED);
        // The reverse of surrogate_unit: D83D gives A0 here and BD below.
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
        start = i + 1;
    }
    out += cf::text::utf8_from_utf16(units.substr(start));
    return out;
}

std::string utf8_of(CFSTR text)
{
    return text != nullptr ? utf8_from_utf16(std::u16string_view(text, CfStringLen(text))) : std::string();
}

std::string valid_text(std::string_view text)
{
    // Converts without split_at_surrogates, so an encoded surrogate is replaced like other broken
    // UTF-8.
    return cf::text::utf8_from_utf16(cf::text::utf16_from_utf8(text, cf::text::Utf8Replacement::whole_sequence));
}

bool holds_surrogate(std::string_view text) noexcept
{
    for (std::size_t i = text.find('\xED'); i != std::string_view::npos; i = text.find('\xED', i + 1))
        if (surrogate_at(text, i)) return true;
    return false;
}

std::string readable_text(std::string_view text)
{
    std::string out;
    split_at_surrogates(
        text, [&](std::string_view part) { out += part; }, [&](char16_t unit) { out += "\\u" + hex4(unit); });
    return out;
}

std::string json_string(std::string_view text)
{
    using Json = nlohmann::json;
    // Text from the component is valid apart from surrogates; replace guards the rest.
    const auto dumped = [](std::string_view part) {
        return Json(std::string(part)).dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    if (!holds_surrogate(text)) return dumped(text);
    std::string out = "\"";
    split_at_surrogates(
        text,
        [&](std::string_view part) {
            const std::string quoted = dumped(part);
            // Drops the quotes that each part was dumped with. Even an empty part is dumped as two
            // quotes, so the subtraction cannot wrap.
            out.append(quoted, 1, quoted.size() - 2);
        },
        [&](char16_t unit) { out += "\\u" + hex4(unit); });
    return out + '"';
}

cf::unique_string framework_string(std::string_view text)
{
    const std::u16string units = utf16_from_utf8(text);
    // The length is passed as int32_t; a larger one would not survive the cast.
    if (units.size() > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
    cf::unique_string out;
    if (CF_FAILED(CfCreateCFSTRfromWCHAR(units.data(), static_cast<int32_t>(units.size()), out.put())) || !out)
        throw std::bad_alloc();
    return out;
}

std::string folded_apart_warning(const std::string& what, std::string_view name)
{
    std::u16string units = utf16_from_utf8(name);
    const char16_t* first = nullptr;
    for (char16_t& unit : units)
        for (const FoldedApart& apart : kFoldedApart)
            if (unit == apart.unit) {
                // Points into the constant table, so it still gives the original unit after the
                // name's own is overwritten. For U+212A the warning shows that code and suggests
                // k.
                if (first == nullptr) first = &apart.unit;
                unit = apart.linux_lower;
            }
    if (first == nullptr) return {};
    static const cf::text::FoldingLocale locale;
    locale.lower(units.data(), units.size());
    // Room for "U+", four digits and the terminator; a char16_t needs no more digits.
    char code[8];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*first));
    return "warning: " + what + " " + echoed(name) + " holds " + code +
           ", which Windows and Linux stations fold apart; where both kinds share a store, write it as " +
           echoed(utf8_from_utf16(units));
}

std::string echoed(std::string_view text)
{
    if (text.size() <= kEchoed) return std::string(text);
    // The text is longer than kEchoed, so text[cut] exists. If a three-byte character starts at
    // byte 39, byte 40 is a continuation and the cut moves back to 39.
    std::size_t cut = kEchoed;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::u16string folded_units(std::string_view name)
{
    static const cf::text::FoldingLocale locale;
    std::u16string units = utf16_from_utf8(name);
    locale.lower(units.data(), units.size());
    return units;
}

std::string folded(std::string_view name)
{
    return utf8_from_utf16(folded_units(name));
}

}  // namespace upctl
