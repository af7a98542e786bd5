// The units of a framework string as a standard string, and as UTF-8: every stored unit, inner
// zeros included; the empty text for a null handle.
#ifndef CF_CXX_TEXT_OF_H
#define CF_CXX_TEXT_OF_H

#include <string>

#include "cf/cf_core.h"
#include "framework/text/utf.h"

namespace cf {

inline std::u16string text_of(CFSTR s)
{
    return s != nullptr ? std::u16string(s, CfStringLen(s)) : std::u16string();
}

// A lone surrogate becomes U+FFFD, as in every conversion of the text library.
inline std::string utf8_of(CFSTR s)
{
    return s != nullptr ? cf::text::utf8_from_utf16(std::u16string_view(s, CfStringLen(s))) : std::string();
}

}  // namespace cf

#endif  // CF_CXX_TEXT_OF_H
