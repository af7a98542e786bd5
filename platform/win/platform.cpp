// Windows only: LoadLibraryW for modules, _create_locale/_wcslwr_l for folding, the slim
// reader/writer lock, owner-only files that are no reparse point, and the load notification
// of a DLL.
#include "platform/platform.h"
#include "platform/win/narrow.h"

#include <windows.h>
#include <aclapi.h>
#include <locale.h>
#include <stdlib.h>
#include <wchar.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace cf::platform {
namespace {

// `text` as a zero-terminated wide text, its slashes turned into backslashes when `backslashes`
// is set; null when the memory for it cannot be had, so that a caller can still say why.
std::unique_ptr<wchar_t[]> wide_path(const std::string& text, bool backslashes) noexcept
{
    const int length = static_cast<int>(text.size());
    const int size = length == 0 ? 0 : ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::unique_ptr<wchar_t[]> out(new (std::nothrow) wchar_t[static_cast<std::size_t>(size) + 1]);
    if (!out) return out;
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.get(), size);
    out[static_cast<std::size_t>(size)] = L'\0';
    if (backslashes)
        for (int at = 0; at < size; ++at)
            if (out[at] == L'/') out[at] = L'\\';
    return out;
}

}  // namespace

std::string win::narrow(const wchar_t* text, std::size_t length)
{
    if (length == 0) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

namespace {

using win::narrow;

// The system's text for an error code after `before`, e.g. "error 126: The specified module
// could not be found.", made on the stack: a reason for running out of memory needs no memory.
Reason system_reason(DWORD code, std::string_view before = {}) noexcept
{
    char reason[2048];
    std::size_t size = before.size() < 256 ? before.size() : 256;
    std::memcpy(reason, before.data(), size);
    const char prefix[] = "error ";
    std::memcpy(reason + size, prefix, sizeof prefix - 1);
    size += sizeof prefix - 1;
    size = static_cast<std::size_t>(std::to_chars(reason + size, reason + 300, code).ptr - reason);
    wchar_t text[512];
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                    static_cast<DWORD>(sizeof text / sizeof text[0]), nullptr);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ')) --length;
    if (length > 0) {
        reason[size++] = ':';
        reason[size++] = ' ';
        // 512 units make at most 1536 bytes, which the buffer has room for after the code.
        size += static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), reason + size,
                                                               static_cast<int>(sizeof reason - size), nullptr, nullptr));
    }
    return Reason(std::string_view(reason, size));
}

// Security for a new file that only the calling user may open: one entry granting that user
// everything, protected from the entries the folder would pass on.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() noexcept
    {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        const bool have_user = ::GetTokenInformation(token, TokenUser, user_, sizeof user_, &size) != 0;
        ::CloseHandle(token);
        if (!have_user) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_)->User.Sid;
        auto* acl = reinterpret_cast<ACL*>(acl_);
        ok_ = ::InitializeAcl(acl, sizeof acl_, ACL_REVISION) && ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
              ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
              ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
              ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    }
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    // Null when the user's identity or the access list could not be had.
    SECURITY_ATTRIBUTES* attributes() noexcept { return ok_ ? &attributes_ : nullptr; }

private:
    alignas(TOKEN_USER) unsigned char user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) unsigned char acl_[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE] = {};
    SECURITY_DESCRIPTOR descriptor_ = {};
    SECURITY_ATTRIBUTES attributes_ = {};
    bool ok_ = false;
};

}  // namespace

Outcome<module_handle> load_module(const std::string& path) noexcept
{
    // A module named by its full path finds the DLLs it needs in its own folder first, as
    // $ORIGIN does on Linux. The altered search path is defined for full paths only, and the
    // loader wants backslashes for it.
    const bool absolute = is_absolute_path(path);
    const std::unique_ptr<wchar_t[]> wide = wide_path(path, absolute);
    if (!wide) return {nullptr, system_reason(ERROR_NOT_ENOUGH_MEMORY)};
    HMODULE module = absolute ? ::LoadLibraryExW(wide.get(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
                              : ::LoadLibraryW(wide.get());
    if (module == nullptr) return {nullptr, system_reason(::GetLastError())};
    return {reinterpret_cast<module_handle>(module), {}};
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

std::string executable_path()
{
    // The loader's own record of the program file, whatever the command line called it.
    std::vector<wchar_t> buffer(32768);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return {};
    return narrow(buffer.data(), length);
}

std::string station_name()
{
    wchar_t user[257] = {};
    DWORD user_length = 257;
    std::string name = ::GetUserNameW(user, &user_length) && user_length > 1 ? narrow(user, user_length - 1) : "?";
    wchar_t host[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD host_length = MAX_COMPUTERNAME_LENGTH + 1;
    name += ::GetComputerNameW(host, &host_length) && host_length > 0 ? "@" + narrow(host, host_length) : "@?";
    return name;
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
    // _wcslwr_l wants a zero-terminated text and maps unit by unit, so the text goes through a
    // terminated buffer on the stack in pieces; an inner zero unit ends a piece and stays zero.
    constexpr std::size_t kPiece = 256;
    wchar_t piece[kPiece + 1];
    std::size_t start = 0;
    while (start < length) {
        std::size_t count = 0;
        while (count < kPiece && start + count < length && text[start + count] != u'\0') {
            piece[count] = static_cast<wchar_t>(text[start + count]);
            ++count;
        }
        piece[count] = L'\0';
        ::_wcslwr_l(piece, static_cast<_locale_t>(locale));
        for (std::size_t i = 0; i < count; ++i) text[start + i] = static_cast<char16_t>(piece[i]);
        start += count;
        if (start < length && text[start] == u'\0') ++start;
    }
}

namespace {

bool same_sid(PSID a, PSID b) noexcept
{
    return a != nullptr && b != nullptr && ::IsValidSid(a) && ::IsValidSid(b) && ::EqualSid(a, b);
}

bool well_known(PSID sid, WELL_KNOWN_SID_TYPE type) noexcept
{
    return sid != nullptr && ::IsValidSid(sid) && ::IsWellKnownSid(sid, type);
}

// Why a file that another account owns, or that other accounts may write, is no place for our
// data: as on POSIX, where it must be the user's own and writable by no one else. The system
// account and the administrators may write anything anyway. A volume that keeps no access
// lists answers nothing here, and is taken as it is.
const char* foreign_reason(HANDLE file) noexcept
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return nullptr;
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    alignas(TOKEN_OWNER) unsigned char default_owner[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE] = {};
    PSID self = nullptr, made_by_self = nullptr;
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        if (::GetTokenInformation(token, TokenUser, user, sizeof user, &size))
            self = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
        if (::GetTokenInformation(token, TokenOwner, default_owner, sizeof default_owner, &size))
            made_by_self = reinterpret_cast<TOKEN_OWNER*>(default_owner)->Owner;
        ::CloseHandle(token);
    }
    const char* why = nullptr;
    if (self == nullptr) {
        why = nullptr;  // who we are is unknown: nothing to compare with
    } else if (!same_sid(owner, self) && !same_sid(owner, made_by_self)) {
        why = "is owned by another user";
    } else if (dacl == nullptr) {
        why = "is writable by others";  // no access list: everyone may do everything
    } else {
        constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE |
                                        GENERIC_WRITE | GENERIC_ALL;
        for (DWORD i = 0; why == nullptr && i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            if (!::GetAce(dacl, i, &entry)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            PSID trustee = const_cast<DWORD*>(&allowed->SidStart);
            if ((allowed->Mask & kWrites) == 0 || same_sid(trustee, self) || same_sid(trustee, made_by_self) ||
                well_known(trustee, WinLocalSystemSid) || well_known(trustee, WinBuiltinAdministratorsSid))
                continue;
            why = "is writable by others";
        }
    }
    ::LocalFree(descriptor);
    return why;
}

// Checks the file open as `file` (opened on its reparse point, not on what that points to); on
// refusal closes it and answers why. A link or junction would lead the data elsewhere, and a
// pipe or device is no file to keep data in.
Reason refuse_unsafe(HANDLE file, const std::string& path, bool null_device = false) noexcept
{
    // NUL keeps nothing that anyone could read and never blocks: lines sent there are gone.
    if (null_device && ::GetFileType(file) == FILE_TYPE_CHAR &&
        (_stricmp(path.c_str(), "NUL") == 0 || _stricmp(path.c_str(), "\\\\.\\NUL") == 0))
        return {};
    const char* why = nullptr;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information) || ::GetFileType(file) != FILE_TYPE_DISK)
        why = "is not a regular file";
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        why = "is a symbolic link (a reparse point)";
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        why = "is not a regular file";
    if (why == nullptr) why = foreign_reason(file);
    if (why == nullptr) return {};
    ::CloseHandle(file);
    return path_reason(path, why);
}

}  // namespace

Outcome<file_handle> open_append_owner_only(const std::string& path) noexcept
{
    // As with the mode of a POSIX file, the access list applies only when the file is created.
    OwnerOnlySecurity security;
    if (security.attributes() == nullptr)
        return {nullptr, system_reason(::GetLastError(), "owner-only access list could not be made, ")};
    const std::unique_ptr<wchar_t[]> wide = wide_path(path, false);
    if (!wide) return {nullptr, system_reason(ERROR_NOT_ENOUGH_MEMORY)};
    HANDLE file = ::CreateFileW(wide.get(), FILE_APPEND_DATA | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {nullptr, system_reason(::GetLastError())};
    if (Reason refused = refuse_unsafe(file, path, true); !refused.text().empty()) return {nullptr, std::move(refused)};
    return {file, {}};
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

Outcome<bool> check_owner_only(const std::string& path) noexcept
{
    const std::unique_ptr<wchar_t[]> wide = wide_path(path, false);
    if (!wide) return {false, system_reason(ERROR_NOT_ENOUGH_MEMORY)};
    HANDLE file = ::CreateFileW(wide.get(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {false, system_reason(::GetLastError())};
    if (Reason refused = refuse_unsafe(file, path); !refused.text().empty()) return {false, std::move(refused)};
    ::CloseHandle(file);
    return {true, {}};
}

Outcome<bool> create_owner_only(const std::string& path) noexcept
{
    OwnerOnlySecurity security;
    if (security.attributes() == nullptr)
        return {false, system_reason(::GetLastError(), "owner-only access list could not be made, ")};
    const std::unique_ptr<wchar_t[]> wide = wide_path(path, false);
    if (!wide) return {false, system_reason(ERROR_NOT_ENOUGH_MEMORY)};
    // Made afresh or not at all: a name that exists, a link included, is checked instead.
    HANDLE file = ::CreateFileW(wide.get(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, security.attributes(),
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
        return {true, {}};
    }
    const DWORD reason = ::GetLastError();
    if (reason != ERROR_FILE_EXISTS && reason != ERROR_ALREADY_EXISTS) return {false, system_reason(reason)};
    return check_owner_only(path);
}

Outcome<bool> make_private_folder(std::string& path) noexcept
{
    constexpr std::size_t kPlaces = 6;
    if (path.size() < kPlaces || path.compare(path.size() - kPlaces, kPlaces, "XXXXXX") != 0)
        return {false, system_reason(ERROR_INVALID_PARAMETER)};
    OwnerOnlySecurity security;
    if (security.attributes() == nullptr)
        return {false, system_reason(::GetLastError(), "owner-only access list could not be made, ")};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    DWORD reason = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 100 && reason == ERROR_ALREADY_EXISTS; ++attempt) {
        LARGE_INTEGER counter{};
        ::QueryPerformanceCounter(&counter);
        unsigned long long seed = static_cast<unsigned long long>(counter.QuadPart) * 0x9E3779B97F4A7C15ull ^
                                  (static_cast<unsigned long long>(::GetCurrentProcessId()) << 20) ^
                                  static_cast<unsigned long long>(attempt);
        for (std::size_t at = path.size() - kPlaces; at < path.size(); ++at) {
            path[at] = digits[seed % 36];
            seed /= 36;
        }
        const std::unique_ptr<wchar_t[]> wide = wide_path(path, false);
        if (!wide) return {false, system_reason(ERROR_NOT_ENOUGH_MEMORY)};
        if (::CreateDirectoryW(wide.get(), security.attributes())) return {true, {}};
        reason = ::GetLastError();
    }
    return {false, system_reason(reason)};
}

bool owned_by_user(const std::string& path) noexcept
{
    const std::unique_ptr<wchar_t[]> wide = wide_path(path, false);
    if (!wide) return false;
    const DWORD attributes = ::GetFileAttributesW(wide.get());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

unsigned long current_process_id() noexcept
{
    return ::GetCurrentProcessId();
}

bool process_running(unsigned long id) noexcept
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

std::optional<FileIdentity> file_identity(const std::string& path) noexcept
{
    const std::unique_ptr<wchar_t[]> wide = wide_path(path, false);
    if (!wide) return std::nullopt;
    HANDLE file = ::CreateFileW(wide.get(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = ::GetFileInformationByHandle(file, &information) != FALSE;
    ::CloseHandle(file);
    if (!known) return std::nullopt;
    return FileIdentity{information.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

std::FILE* open_for_reading(const std::string& path) noexcept
{
    // The runtime's narrow names are of the ANSI code page: a name that is not ASCII needs the wide one.
    const std::unique_ptr<wchar_t[]> wide = wide_path(path, false);
    if (!wide) {
        errno = ENOMEM;
        return nullptr;
    }
    return ::_wfopen(wide.get(), L"rb");
}

void remove_when_ended(const std::string&, const std::string&) noexcept {}

namespace {

// The console's control handler runs on a thread of its own: the hold, a kept stop and the
// note are guarded by one lock, so that no document starts between the look and the end.
SRWLOCK stop_lock = SRWLOCK_INIT;
int stop_holds = 0;
int held_stop = 0;
bool stops_by_request = false;
int requested_stop = 0;
char stopping_note[4096];
DWORD stopping_note_size = 0;

// Written to standard error, then the process ends with 128 + the signal's number, as a shell
// shows an end by that signal; called with the lock held.
[[noreturn]] void end_by(int signal_number, bool from_handler) noexcept
{
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (stopping_note_size > 0 && err != nullptr && err != INVALID_HANDLE_VALUE)
        (void)::WriteFile(err, stopping_note, stopping_note_size, &written, nullptr);
    const UINT status = static_cast<UINT>(128 + signal_number);
    // From the handler's thread the main thread may hold any lock of the runtime: ended at once.
    if (from_handler) ::TerminateProcess(::GetCurrentProcess(), status);
    ::ExitProcess(status);
}

BOOL WINAPI on_console_control(DWORD type) noexcept
{
    const int signal_number = type == CTRL_C_EVENT ? 2 : 15;  // SIGINT, else SIGTERM
    ::AcquireSRWLockExclusive(&stop_lock);
    if (stops_by_request) {
        // The program ends its work and then returns: the system gives a closing console some
        // seconds for that.
        if (requested_stop == 0) requested_stop = signal_number;
        ::ReleaseSRWLockExclusive(&stop_lock);
        return TRUE;
    }
    if (stop_holds > 0) {
        if (held_stop == 0) held_stop = signal_number;
        ::ReleaseSRWLockExclusive(&stop_lock);
        // The main thread ends the process when the hold ends. Returning would let the system
        // end it at once after a close, log-off or shut-down event, inside the document.
        for (;;) ::Sleep(INFINITE);
    }
    end_by(signal_number, true);
}

}  // namespace

void handle_stop_signals() noexcept
{
    (void)::SetConsoleCtrlHandler(on_console_control, TRUE);
}

void hold_stop_signals() noexcept
{
    ::AcquireSRWLockExclusive(&stop_lock);
    ++stop_holds;
    ::ReleaseSRWLockExclusive(&stop_lock);
}

void release_stop_signals() noexcept
{
    ::AcquireSRWLockExclusive(&stop_lock);
    if (stop_holds > 0) --stop_holds;
    if (stop_holds == 0 && held_stop != 0) end_by(held_stop, false);
    ::ReleaseSRWLockExclusive(&stop_lock);
}

void set_stopping_note(std::string_view note) noexcept
{
    ::AcquireSRWLockExclusive(&stop_lock);
    const std::size_t kept = note.size() < sizeof stopping_note ? note.size() : sizeof stopping_note - 1;
    if (kept > 0) std::memcpy(stopping_note, note.data(), kept);  // an empty view may hold no pointer
    stopping_note_size = static_cast<DWORD>(kept);
    ::ReleaseSRWLockExclusive(&stop_lock);
}

void stop_by_request() noexcept
{
    ::AcquireSRWLockExclusive(&stop_lock);
    stops_by_request = true;
    ::ReleaseSRWLockExclusive(&stop_lock);
    (void)::SetConsoleCtrlHandler(on_console_control, TRUE);
}

int wait_for_stop(int milliseconds) noexcept
{
    for (int waited = 0; stop_requested() == 0 && waited < milliseconds; waited += 10) ::Sleep(10);
    return stop_requested();
}

int stop_requested() noexcept
{
    ::AcquireSRWLockShared(&stop_lock);
    const int stop = requested_stop;
    ::ReleaseSRWLockShared(&stop_lock);
    return stop;
}

void set_environment(const char* name, const char* value) noexcept
{
    ::_putenv_s(name, value != nullptr ? value : "");
}

// The slim reader/writer lock is one pointer-sized word that starts at zero (SRWLOCK_INIT).
static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) == alignof(void*));

void SharedMutex::lock() noexcept
{
    ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&word_));
}

void SharedMutex::unlock() noexcept
{
    ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&word_));
}

void SharedMutex::lock_shared() noexcept
{
    ::AcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&word_));
}

void SharedMutex::unlock_shared() noexcept
{
    ::ReleaseSRWLockShared(reinterpret_cast<PSRWLOCK>(&word_));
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

namespace cf::platform {

// Only a console answers GetConsoleMode; the NUL device, files and pipes do not.
bool stdin_is_terminal() noexcept
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace cf::platform

namespace cf::platform {

namespace {

// Makes `folder` unless it is there, with the missing folders on its way; those made are owner-
// only, or (with `owner_only` false) the last one inherits its parent's access list.
bool make_folders(const std::wstring& folder, bool owner_only)
{
    OwnerOnlySecurity security;
    if (::CreateDirectoryW(folder.c_str(), owner_only ? security.attributes() : nullptr)) return true;
    const DWORD reason = ::GetLastError();
    if (reason == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    if (reason != ERROR_PATH_NOT_FOUND) return false;
    const auto at = folder.find_last_of(L"\\/");
    // A drive or share root that is missing cannot be made.
    if (at == std::wstring::npos || at == 0 || folder[at - 1] == L':') return false;
    if (!make_folders(folder.substr(0, at), true)) return false;
    return ::CreateDirectoryW(folder.c_str(), owner_only ? security.attributes() : nullptr) ||
           ::GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

Outcome<bool> default_data_folder(std::string& found)
{
    found.clear();
    const DWORD size = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    if (size == 0) return {false, Reason("LOCALAPPDATA is not set")};
    std::wstring folder(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(), size);
    if (length == 0 || length >= size) return {false, Reason("LOCALAPPDATA cannot be read")};
    folder.resize(length);
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    // A relative value would name a folder that moves with the working folder.
    if (folder.empty() || !is_absolute_path(narrow(folder.data(), folder.size())))
        return {false, Reason("LOCALAPPDATA names no absolute folder")};
    // A missing local application data folder (a host that set LOCALAPPDATA itself) is made
    // with its missing parents, owner-only: there is no user's folder to inherit from.
    if (!make_folders(folder, true)) return {false, system_reason(::GetLastError(), "LOCALAPPDATA cannot be made, ")};
    folder += L"\\userprofile";
    // The new folder inherits the access list of the user's own local application data.
    if (!make_folders(folder, false)) return {false, system_reason(::GetLastError(), "the folder cannot be made, ")};
    // A junction or link there would put the databases wherever it points.
    const std::string path = narrow(folder.data(), folder.size());
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return {false, path_reason(path, "is a symbolic link (a reparse point)")};
    found = path;
    return {true, {}};
}

ThreadValue::ThreadValue() noexcept
{
    const DWORD slot = ::TlsAlloc();
    made_ = slot != TLS_OUT_OF_INDEXES;
    slot_ = slot;
}

// FLS because only it calls back when a thread ends; on x64 the callback's one calling
// convention is the plain one.
ThreadValue::ThreadValue(ThreadEnd at_thread_end) noexcept
{
    if (at_thread_end == nullptr) {
        const DWORD slot = ::TlsAlloc();
        made_ = slot != TLS_OUT_OF_INDEXES;
        slot_ = slot;
        return;
    }
    const DWORD slot = ::FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(at_thread_end));
    made_ = slot != FLS_OUT_OF_INDEXES;
    fiber_ = true;
    slot_ = slot;
}

ThreadValue::~ThreadValue()
{
    if (!made_) return;
    if (fiber_)
        (void)::FlsFree(static_cast<DWORD>(slot_));
    else
        (void)::TlsFree(static_cast<DWORD>(slot_));
}

std::uintptr_t ThreadValue::get() const noexcept
{
    if (!made_) return 0;
    const DWORD slot = static_cast<DWORD>(slot_);
    return reinterpret_cast<std::uintptr_t>(fiber_ ? ::FlsGetValue(slot) : ::TlsGetValue(slot));
}

void ThreadValue::set(std::uintptr_t value) noexcept
{
    if (!made_) return;
    const DWORD slot = static_cast<DWORD>(slot_);
    if (fiber_)
        (void)::FlsSetValue(slot, reinterpret_cast<void*>(value));
    else
        (void)::TlsSetValue(slot, reinterpret_cast<void*>(value));
}

}  // namespace cf::platform
