// The few primitives that differ between platforms. unix/platform.cpp and win/platform.cpp
// implement them; nothing else in the project includes a system header of its own platform.
#ifndef CF_PLATFORM_H
#define CF_PLATFORM_H

#include <cstddef>
#include <string>

namespace cf::platform {

// Module loading. Paths are UTF-8; a null handle comes with the system's reason in `error`.
using module_handle = void*;
module_handle load_module(const std::string& path, std::string& error) noexcept;
void* find_symbol(module_handle module, const char* name) noexcept;
void unload_module(module_handle module) noexcept;

// Folder (UTF-8, without a trailing separator) of the loaded module that contains `address`;
// empty when it cannot be told.
std::string module_folder(const void* address);
bool is_absolute_path(const std::string& path) noexcept;
constexpr char path_separator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

// Locale-aware lower-casing under the user-default locale's character classification.
using locale_handle = void*;
locale_handle create_user_locale() noexcept;  // null when the locale cannot be made
void free_locale(locale_handle locale) noexcept;
// Lower-cases `length` 16-bit units in place; without a locale the text stays as it is.
void lower_case(locale_handle locale, char16_t* text, std::size_t length) noexcept;

}  // namespace cf::platform

#endif  // CF_PLATFORM_H
