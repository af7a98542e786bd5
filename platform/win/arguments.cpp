// Windows only: the program's arguments from the wide command line. An object of its own, so
// that only the programs that ask for their arguments import shell32.
#include "platform/platform.h"

#include <windows.h>
#include <shellapi.h>
#include <wchar.h>

namespace cf::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    try {
        for (int at = 0; at < count; ++at) {
            const int length = static_cast<int>(::wcslen(wide[at]));
            std::string argument;
            if (length > 0) {
                const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[at], length, nullptr, 0, nullptr, nullptr);
                argument.resize(static_cast<std::size_t>(size));
                ::WideCharToMultiByte(CP_UTF8, 0, wide[at], length, argument.data(), size, nullptr, nullptr);
            }
            arguments.push_back(std::move(argument));
        }
    } catch (...) {
        ::LocalFree(wide);
        throw;
    }
    ::LocalFree(wide);
    return arguments;
}

}  // namespace cf::platform
