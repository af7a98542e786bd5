// Windows only: LoadLibraryW for modules, _create_locale/_wcslwr_l for folding, and the load
// notification of a DLL.
#include "platform/platform.h"

#include <windows.h>
#include <locale.h>
#include <stdlib.h>
#include <wchar.h>

#include <vector>

namespace cf::platform {
namespace {

std::wstring widen(const std::string& text)
{
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string narrow(const wchar_t* text, std::size_t length)
{
    if (length == 0) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

module_handle load_module(const std::string& path, std::string& error) noexcept
{
    try {
        HMODULE module = ::LoadLibraryW(widen(path).c_str());
        if (module == nullptr) error = "LoadLibraryW failed, error " + std::to_string(::GetLastError());
        return reinterpret_cast<module_handle>(module);
    } catch (...) {
        return nullptr;
    }
}

void* find_symbol(module_handle module, const char* name) noexcept
{
    if (module == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void unload_module(module_handle module) noexcept
{
    if (module != nullptr) ::FreeLibrary(static_cast<HMODULE>(module));
}

std::string module_folder(const void* address)
{
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module))
        return {};
    std::vector<wchar_t> buffer(32768);
    const DWORD length = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    std::string path = narrow(buffer.data(), length);
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool is_absolute_path(const std::string& path) noexcept
{
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) return true;
    return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

locale_handle create_user_locale() noexcept
{
    return ::_create_locale(LC_CTYPE, "");
}

void free_locale(locale_handle locale) noexcept
{
    if (locale != nullptr) ::_free_locale(static_cast<_locale_t>(locale));
}

void lower_case(locale_handle locale, char16_t* text, std::size_t length) noexcept
{
    if (locale == nullptr || length == 0) return;
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is 16-bit on Windows");
    // _wcslwr_l stops at a zero unit, so a text with inner zeros is lowered piece by piece.
    auto* wide = reinterpret_cast<wchar_t*>(text);
    std::size_t start = 0;
    while (start < length) {
        std::size_t end = start;
        while (end < length && wide[end] != L'\0') ++end;
        if (end > start) {
            std::vector<wchar_t> piece(wide + start, wide + end);
            piece.push_back(L'\0');
            ::_wcslwr_l(piece.data(), static_cast<_locale_t>(locale));
            for (std::size_t i = start; i < end; ++i) wide[i] = piece[i - start];
        }
        start = end + 1;
    }
}

file_handle open_append_owner_only(const std::string& path, std::string& error) noexcept
{
    try {
        // A new file inherits the folder's access list; the profile folders are the user's own.
        HANDLE file = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            error = "CreateFileW failed, error " + std::to_string(::GetLastError());
            return nullptr;
        }
        return file;
    } catch (...) {
        return nullptr;
    }
}

bool append(file_handle file, const char* data, std::size_t size) noexcept
{
    if (file == nullptr) return false;
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        if (!::WriteFile(static_cast<HANDLE>(file), data, chunk, &written, nullptr)) return false;
        data += written;
        size -= written;
    }
    return true;
}

void close_file(file_handle file) noexcept
{
    if (file != nullptr) ::CloseHandle(static_cast<HANDLE>(file));
}

bool create_owner_only(const std::string& path, std::string& error) noexcept
{
    file_handle file = open_append_owner_only(path, error);
    if (file == nullptr) return false;
    close_file(file);
    return true;
}

void set_environment(const char* name, const char* value) noexcept
{
    ::_putenv_s(name, value != nullptr ? value : "");
}

unsigned long long current_thread_id() noexcept
{
    return ::GetCurrentThreadId();
}

}  // namespace cf::platform

// Load notification: thread notifications are not wanted. The call fails in a MinGW DLL, which
// always carries a thread-local-storage section; the load still succeeds.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(instance);
    return TRUE;
}
