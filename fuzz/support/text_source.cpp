#include "fuzz/support/text_source.h"

#include <cwctype>

namespace fuzz {
namespace {

constexpr char16_t kAlphabet[] = {
    u'a', u'A', u'b', u'B', u'a', u'b', u'k', u'K', u'1', u' ',
    0x00C4, 0x00E4,          // A and a with diaeresis
    0x0130, 0x0131,          // capital I with dot, small dotless i
    0x212A,                  // Kelvin sign, lower case k
    0x03A3, 0x03C3, 0x03C2,  // capital, small and final sigma
    0x1E9E, 0x00DF,          // capital and small sharp s
    0x0401, 0x0451,          // Cyrillic capital and small io
    0xD83D, 0xDE00,          // a surrogate pair when they meet in this order
    0xDBFF, 0xDC00,          // lone surrogates otherwise
    0x0000,                  // ends the zero-terminated reading
    0xFFFF, 0x0080, 0x07FF, 0x0800,
};
constexpr unsigned kAlphabetSize = sizeof kAlphabet / sizeof kAlphabet[0];
constexpr std::size_t kRecent = 8;

char16_t case_changed(char16_t unit, bool upper)
{
    const wint_t changed = upper ? std::towupper(unit) : std::towlower(unit);
    return changed <= 0xFFFF ? static_cast<char16_t>(changed) : unit;
}

}  // namespace

TextArg TextSource::next(ByteStream& in)
{
    if (in.chance(12)) return {};
    return {true, text(in)};
}

Text TextSource::text(ByteStream& in)
{
    const uint8_t how = in.byte();
    if (how < 12) return {};
    if (how < 112 && !recent_.empty()) return again(in, how);
    Text made = fresh(in);
    if (recent_.size() < kRecent) {
        recent_.push_back(made);
    } else {
        recent_[how % kRecent] = made;
    }
    return made;
}

Text TextSource::fresh(ByteStream& in)
{
    const unsigned length = 1 + in.below(longest_);
    Text out;
    for (unsigned i = 0; i < length; ++i) {
        const uint8_t pick = in.byte();
        out += pick < 0xF0 ? kAlphabet[pick % kAlphabetSize] : static_cast<char16_t>(in.unit());
    }
    return out;
}

Text TextSource::again(ByteStream& in, uint8_t how)
{
    Text out = recent_[in.below(static_cast<uint32_t>(recent_.size()))];
    switch (how % 6) {
    case 0:
        break;
    case 1:
        for (char16_t& unit : out) unit = case_changed(unit, true);
        break;
    case 2:
        for (char16_t& unit : out) unit = case_changed(unit, false);
        break;
    case 3:
        if (!out.empty()) out[0] = case_changed(out[0], !std::iswupper(out[0]));
        break;
    case 4:
        out += u'\0';
        out += kAlphabet[in.below(kAlphabetSize)];
        break;
    default:
        if (!out.empty()) out.pop_back();
        break;
    }
    return out;
}

}  // namespace fuzz
