// Windows only: the program's arguments from the wide command line. An object of its own, so
// that only the programs that ask for their arguments import shell32.
#include "platform/platform.h"
#include "platform/win/narrow.h"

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
        for (int at = 0; at < count; ++at) arguments.push_back(win::narrow(wide[at], ::wcslen(wide[at])));
    } catch (...) {
        ::LocalFree(wide);
        throw;
    }
    ::LocalFree(wide);
    return arguments;
}

}  // namespace cf::platform
