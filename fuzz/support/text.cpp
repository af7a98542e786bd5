/*
 * Cuts, prints and converts 16-bit texts for the models and for failure messages.
 */
#include "fuzz/support/text.h"

#include <cstdio>

#include "fuzz/support/expect.h"

namespace fuzz {

Text up_to_zero(const Text& text)
{
    // Without a zero unit find gives npos, and substr then returns the whole text.
    return text.substr(0, text.find(u'\0'));
}

std::string shown(const Text& text)
{
    std::string out = "\"";
    for (const char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F && unit != u'\\' && unit != u'"') {
            out += static_cast<char>(unit);
        } else {
            // Room for the backslash, the u, four digits and the terminator, seven bytes in all.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
            out += escaped;
        }
    }
    return out + "\"";
}

std::string shown(const TextArg& arg)
{
    return arg.present ? shown(arg.units) : std::string("(null)");
}

cf::unique_string make_string(const Text& text)
{
    cf::unique_string out;
    // Passing the length keeps inner zero units, which a zero-terminated reading would drop.
    const CFRESULT made = CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), out.put());
    if (made != RESULT_OK || !out) fail("CfCreateCFSTRfromWCHAR could not make a string of " + shown(text));
    return out;
}

cf::unique_string make_string(const TextArg& arg)
{
    return arg.present ? make_string(arg.units) : cf::unique_string();
}

}  // namespace fuzz
