// Windows only: the one conversion of the system's wide text to UTF-8, for platform.cpp and for
// the arguments' own object.
#ifndef CF_PLATFORM_WIN_NARROW_H
#define CF_PLATFORM_WIN_NARROW_H

#include <cstddef>
#include <string>

namespace cf::platform::win {

// `length` units of `text` as UTF-8; empty for none.
std::string narrow(const wchar_t* text, std::size_t length);

}  // namespace cf::platform::win

#endif  // CF_PLATFORM_WIN_NARROW_H
