// Windows only: the program's arguments from the wide command line. An object of its own, so
// that only the programs that ask for their arguments import shell32.
#include "platform/platform.h"
#include "platform/win/narrow.h"

#include <windows.h>
#include <shellapi.h>
#include <wchar.h>

#include <memory>
#include <utility>

namespace cf::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv)
{
    int count = 0;
    // The system's array goes back to it on every way out, a failed allocation below included.
    const std::unique_ptr<wchar_t*, decltype(&::LocalFree)> wide(::CommandLineToArgvW(::GetCommandLineW(), &count),
                                                                  &::LocalFree);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int at = 0; at < count; ++at) {
        const wchar_t* const text = wide.get()[at];
        arguments.push_back(win::narrow(text, ::wcslen(text)));
    }
    return arguments;
}

}  // namespace cf::platform
