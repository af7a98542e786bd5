#include "tools/upctl/text.h"

#include <climits>
#include <cstdint>
#include <new>
#include <string>

#include "framework/text/folding.h"

namespace upctl {

cf::unique_string framework_string(std::string_view text)
{
    const std::u16string units = utf16_from_utf8(text);
    if (units.size() > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
    cf::unique_string out;
    if (CF_FAILED(CfCreateCFSTRfromWCHAR(units.data(), static_cast<int32_t>(units.size()), out.put())) || !out)
        throw std::bad_alloc();
    return out;
}

std::string echoed(std::string_view text)
{
    if (text.size() <= kEchoed) return std::string(text);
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
