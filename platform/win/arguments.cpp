// Windows only: the program's arguments from the wide command line. An object of its own, so
// that only the programs that ask for their arguments import shell32.
#include "platform/platform.h"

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
        const int length = static_cast<int>(::wcslen(text));
        std::string argument;
        if (length > 0) {
            const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
            argument.resize(static_cast<std::size_t>(size));
            ::WideCharToMultiByte(CP_UTF8, 0, text, length, argument.data(), size, nullptr, nullptr);
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace cf::platform
