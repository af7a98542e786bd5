// The few primitives that differ between platforms. unix/platform.cpp and win/platform.cpp
// implement them; nothing else in the project includes a system header of its own platform.
// module.cpp builds the one way of loading a module on top of them.
#ifndef CF_PLATFORM_H
#define CF_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cf/cf_foundation.h"
#ifndef _WIN32
#include <shared_mutex>
#endif

namespace cf::platform {

// Why a primitive failed, in the system's words (UTF-8), carried in its answer. Keeping it never
// throws: a short text stays in the object, a longer one goes to the heap by an allocation that
// does not throw, and when even that fails the text is cut at a character to fit the object. Out
// of memory can shorten a reason, never lose it.
class Reason {
public:
    Reason() noexcept = default;
    explicit Reason(std::string_view text) noexcept;
    Reason(Reason&& other) noexcept;
    Reason& operator=(Reason&& other) noexcept;
    Reason(const Reason&) = delete;
    Reason& operator=(const Reason&) = delete;

    std::string_view text() const noexcept { return {heap_ ? heap_.get() : kept_, size_}; }
    // The text as a string of the caller's, which may throw std::bad_alloc as any string does.
    std::string str() const { return std::string(text()); }

    // The bytes that a text keeps in the object itself.
    static constexpr std::size_t kept_size = 256;

private:
    std::unique_ptr<char[]> heap_;
    std::size_t size_ = 0;
    char kept_[kept_size] = {};
};

// "<path> <why>" (the path cut to fit), made on the stack: a refusal needs no memory to be told.
Reason path_reason(const std::string& path, const char* why) noexcept;

// A primitive's answer: `value`, or (when it is null or false) the reason why not.
template <class T>
struct Outcome {
    T value{};
    Reason reason;

    explicit operator bool() const noexcept { return static_cast<bool>(value); }
};

// Module loading. Paths are UTF-8; a null handle comes with the system's reason.
using module_handle = void*;
Outcome<module_handle> load_module(const std::string& path) noexcept;
void* find_symbol(module_handle module, const char* name) noexcept;
void unload_module(module_handle module) noexcept;

// The file name suffix of loadable modules and of the framework's shared libraries.
constexpr const char* module_suffix =
#ifdef _WIN32
    ".dll";
#else
    ".so";
#endif
// The file name of the framework library `name` ("cfcore"): libcfcore.so, cfcore.dll.
std::string framework_library_file(const std::string& name);

// The three entry points of a module (the component's or a plug-in's); null where one is missing.
struct ModuleEntryPoints {
    CfInitModuleFn init = nullptr;
    CfCreateInstanceModuleFn create = nullptr;
    CfExitModuleFn exit = nullptr;

    bool complete() const noexcept { return init != nullptr && create != nullptr && exit != nullptr; }
    // The names of the missing ones in slot order, ", " between them ("CfInitModule, CfExitModule").
    std::string missing() const;
};

// A loaded module, unloaded when the object goes unless it was released to stay loaded for the
// life of the process. Portable: module.cpp, over the primitives above.
class Module {
public:
    Module() noexcept = default;
    // Loads `path`; an empty object comes with the system's reason.
    static Outcome<Module> load(const std::string& path) noexcept;
    ~Module() { reset(); }
    Module(Module&& other) noexcept : handle_(other.release()) {}
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    explicit operator bool() const noexcept { return handle_ != nullptr; }
    module_handle handle() const noexcept { return handle_; }

    // The exported function `name` as type Fn; null when the module has none (or none is loaded).
    template <class Fn>
    Fn function(const char* name) const noexcept
    {
        return reinterpret_cast<Fn>(find_symbol(handle_, name));
    }
    ModuleEntryPoints entry_points() const noexcept;

    // Gives the handle up: the module stays loaded, and its entry points stay valid, for good.
    module_handle release() noexcept;
    void reset() noexcept;

private:
    explicit Module(module_handle handle) noexcept : handle_(handle) {}
    module_handle handle_ = nullptr;
};

// Folder (UTF-8, without a trailing separator) of the loaded module that contains `address`;
// empty when it cannot be told.
std::string module_folder(const void* address);
// The real path (UTF-8, symbolic links resolved) of the running program's file, as the system
// knows it, never as the program was started (argv[0] may be a bare name found through PATH,
// or a link); empty when it cannot be told.
std::string executable_path();
bool is_absolute_path(const std::string& path) noexcept;
// "user@host" (UTF-8): the account the process runs as and the machine's name, as this machine
// says of itself; a part that cannot be told is "?".
std::string station_name();
constexpr char path_separator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

// Lower-casing as names are folded: under the user-default locale on Windows, under C.UTF-8
// on Linux whatever LANG/LC_* say, so that every station folds alike.
using locale_handle = void*;
locale_handle create_user_locale() noexcept;  // null when the locale cannot be made
void free_locale(locale_handle locale) noexcept;
// Lower-cases `length` 16-bit units in place; without a locale the text stays as it is.
void lower_case(locale_handle locale, char16_t* text, std::size_t length) noexcept;

// Files that must not be readable by others (trace files, profile databases): created with
// owner-only permissions, opened for appending; each append is one write. A file that exists
// is used only when it is a regular file, not a link, the user's own and writable by no one
// else; the reason of a refusal names the path and why ("/tmp/t.log is a symbolic link").
// On Windows the checks are that it is no reparse point and a file on a disk. For appending,
// the null device (/dev/null, NUL) passes too: it keeps nothing.
using file_handle = void*;
Outcome<file_handle> open_append_owner_only(const std::string& path) noexcept;
bool append(file_handle file, const char* data, std::size_t size) noexcept;
void close_file(file_handle file) noexcept;
// Creates an empty file with owner-only permissions unless it exists, in which case the file
// there is checked as above; false with a reason on failure or refusal.
Outcome<bool> create_owner_only(const std::string& path) noexcept;
// Whether the existing file `path` passes the checks above; false with a reason when it does
// not or cannot be looked at (a missing file included).
Outcome<bool> check_owner_only(const std::string& path) noexcept;

// Sets `folder` to the folder (UTF-8, without a trailing separator) in which this system keeps
// the user's own data files: $XDG_DATA_HOME/userprofile, else $HOME/.local/share/userprofile
// (Windows: %LOCALAPPDATA%\userprofile). Missing folders on the way are created owner-only. An
// existing last folder must be a folder of the user's own that no one else can write to (on
// Windows: no reparse point). False with an empty folder and a reason otherwise.
Outcome<bool> default_data_folder(std::string& folder);

// Makes a new folder that only this user can enter, from the start: `path` ends in six 'X',
// which are replaced by the characters that make the name new. False with a reason on failure.
Outcome<bool> make_private_folder(std::string& path) noexcept;
// Whether `path` is a file or folder (not a link) that belongs to this user. On Windows, where
// each user has a temporary folder of their own, whether it is no reparse point.
bool owned_by_user(const std::string& path) noexcept;
// The system's id of this process, and whether a process with the id `id` runs now.
unsigned long current_process_id() noexcept;
bool process_running(unsigned long id) noexcept;
// When the process is ended by a signal that can be caught (interrupt, termination, hang-up),
// removes `file` and then the folder `folder` before it ends as the signal would have ended it.
// One pair for the process; a later call replaces it. Windows: no such removal (an open file
// cannot be removed there), so it does nothing.
void remove_when_ended(const std::string& file, const std::string& folder) noexcept;

// Stop signals (interrupt, termination, hang-up; on Windows the console's Ctrl+C, Ctrl+Break,
// close, log-off and shut-down) end the process as they would, with one difference: while the
// process holds them, a stop that comes is kept and carried out when the last hold ends, so
// that a program's output is never cut inside one of its documents. Ending so, the process
// writes the stopping note to standard error and removes what remove_when_ended names; the exit
// status is that of the signal (a shell shows 130 for an interrupt, 143 for a termination; on
// Windows the process exits with those numbers). A signal the process was started to ignore stays
// ignored. Holds nest.
void handle_stop_signals() noexcept;
void hold_stop_signals() noexcept;
void release_stop_signals() noexcept;
// The text written to standard error when a stop ends the process (at most 4095 bytes are
// kept); empty for none.
void set_stopping_note(std::string_view note) noexcept;
// For a program that ends its own work when asked (a server): from this call on a stop is not
// carried out but kept. Called before the program starts its threads (on POSIX they inherit
// the stop signals blocked, so that none of them is interrupted by one). wait_for_stop waits
// up to `milliseconds` for a stop and answers its signal's number (2 for an interrupt, 15 for
// the others), 0 when none came; stop_requested answers the same without waiting.
void stop_by_request() noexcept;
int wait_for_stop(int milliseconds) noexcept;
int stop_requested() noexcept;

// What tells a file from another that later takes its name: the device and the inode (on
// Windows the volume's serial number and the file's index). Nothing when the name cannot be
// looked at (no file under it, no access).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> file_identity(const std::string& path) noexcept;

// Opens the file `path` (UTF-8, also on Windows) for reading bytes; null with errno set when it
// cannot.
std::FILE* open_for_reading(const std::string& path) noexcept;

// Sets (or, with a null value, removes) an environment variable of this process.
void set_environment(const char* name, const char* value) noexcept;

// A reader/writer lock, not recursive, with the members of std::shared_mutex that take and give
// back the lock. The MinGW runtime's std::shared_mutex can deadlock when readers and writers
// contend, so on Windows the system's slim reader/writer lock serves instead.
#ifdef _WIN32
class SharedMutex {
public:
    SharedMutex() noexcept = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;
    void lock() noexcept;
    void unlock() noexcept;
    void lock_shared() noexcept;
    void unlock_shared() noexcept;

private:
    void* word_ = nullptr;  // the system lock's one word; zero is the free lock
};
#else
using SharedMutex = std::shared_mutex;
#endif

// One value per thread for one purpose, 0 until the thread sets it: the system's thread-specific
// storage (a POSIX key, a Windows TLS or, with a thread-end call, FLS slot). A module loaded at
// run time uses it instead of `thread_local`, whose per-thread blocks a leak checker's scan of
// the threads has crashed on. Made once per purpose; the slot goes back to the system when the
// object is destroyed (its module unloaded), after which no thread-end call is made any more.
class ThreadValue {
public:
    // Called on a thread that ends holding a value other than 0, with that value; the system
    // then holds 0 for it. A value set again from there is handed over once more.
    using ThreadEnd = void (*)(void* value);

    ThreadValue() noexcept;
    explicit ThreadValue(ThreadEnd at_thread_end) noexcept;
    ~ThreadValue();
    ThreadValue(const ThreadValue&) = delete;
    ThreadValue& operator=(const ThreadValue&) = delete;
    std::uintptr_t get() const noexcept;
    void set(std::uintptr_t value) noexcept;

private:
    unsigned long slot_ = 0;
    bool made_ = false;   // false when the system had no slot to give: get() answers 0
    [[maybe_unused]] bool fiber_ = false;  // Windows: an FLS slot (it has the thread-end call), not a TLS one
};

// The operating system's id of the calling thread.
unsigned long long current_thread_id() noexcept;

// Waits until the connected socket `socket` (a file descriptor, a Windows SOCKET) has something
// to read, for at most `milliseconds`. The Windows form is an object of its own, so that only
// the modules that wait on a socket import the socket library (ws2_32).
enum class SocketWait { readable, timed_out, interrupted, failed };
SocketWait wait_readable(std::intptr_t socket, int milliseconds) noexcept;

// The program's arguments (argv[0] included) as UTF-8. On Windows they are read from the wide
// command line: the C runtime's argv is in the ANSI code page and loses every other character.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Whether standard input is an interactive terminal (a console on Windows), not a file or pipe.
bool stdin_is_terminal() noexcept;

}  // namespace cf::platform

#endif  // CF_PLATFORM_H
