// The units of a framework string as a standard string: every stored unit, inner zeros
// included; the empty text for a null handle.
#ifndef CF_CXX_TEXT_OF_H
#define CF_CXX_TEXT_OF_H

#include <string>

#include "cf/cf_core.h"

namespace cf {

inline std::u16string text_of(CFSTR s)
{
    return s != nullptr ? std::u16string(s, CfStringLen(s)) : std::u16string();
}

}  // namespace cf

#endif  // CF_CXX_TEXT_OF_H
