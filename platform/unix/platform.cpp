// POSIX only: dlopen for modules, newlocale/towlower_l for folding, poll for a socket, opens
// that follow no link and fstat for private files, mkdtemp and a signal handler for upctl. The
// ELF loader needs no load notification; the component's module-wide state is built by its
// static constructors.
#include "platform/platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <link.h>
#include <locale.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cf::platform {

Outcome<module_handle> load_module(const std::string& path) noexcept
{
    ::dlerror();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) return {module, {}};
    const char* reason = ::dlerror();
    return {nullptr, Reason(reason != nullptr ? reason : "module could not be loaded")};
}

void* find_symbol(module_handle module, const char* name) noexcept
{
    return module != nullptr ? ::dlsym(module, name) : nullptr;
}

void unload_module(module_handle module) noexcept
{
    if (module != nullptr) ::dlclose(module);
}

std::string executable_path()
{
    // /proc/self/exe is the kernel's own link to the program file; readlink does not say how
    // long the target is, so the buffer grows until the answer fits.
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) return {};
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::string station_name()
{
    std::string user;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        user = found->pw_name;
    if (user.empty()) user = "?";
    char host[256] = {};
    // A name cut at the buffer's end need not be terminated.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return user + "@?";
    return user + "@" + host;
}

std::string module_folder(const void* address)
{
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || info.dli_fname == nullptr)
        return {};
    // For the main program dladdr names the file as it was started (argv[0]): a bare name that
    // was found through PATH would make the working folder the program's folder.
    if (map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0')) {
        const std::string program = executable_path();
        const auto slash = program.rfind('/');
        if (slash != std::string::npos) return slash == 0 ? std::string("/") : program.substr(0, slash);
    }
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    // For the main program dladdr gives the path it was started by, which may be relative to
    // a working folder that changes; callers build module paths from the answer.
    if (!is_absolute_path(folder)) {
        if (char* absolute = ::realpath(folder.c_str(), nullptr)) {
            folder = absolute;
            std::free(absolute);
        }
    }
    return folder;
}

bool is_absolute_path(const std::string& path) noexcept
{
    return !path.empty() && path.front() == '/';
}

locale_handle create_user_locale() noexcept
{
    // Stations that share a store must fold alike: the simple Unicode lower-case mapping of
    // C.UTF-8, never the environment's locale (Turkish lowers I to a dotless i; the C locale
    // lowers ASCII only). Only a system without C.UTF-8 falls back to the environment's.
    locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (locale == nullptr) locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    return locale;
}

void free_locale(locale_handle locale) noexcept
{
    if (locale != nullptr) ::freelocale(static_cast<locale_t>(locale));
}

void lower_case(locale_handle locale, char16_t* text, std::size_t length) noexcept
{
    if (locale == nullptr) return;
    const auto loc = static_cast<locale_t>(locale);
    for (std::size_t i = 0; i < length; ++i) {
        // Each 16-bit unit on its own, as the 16-bit lower-casing of the other platform does.
        const wint_t lower = ::towlower_l(static_cast<wint_t>(text[i]), loc);
        if (lower <= 0xFFFF) text[i] = static_cast<char16_t>(lower);
    }
}

namespace {

// Why the file described by `status` must not hold this user's private data (a trace, a
// database); null when it may. Another user who can write to it, or who owns it and can change
// its mode, could read what goes in or plant what comes out.
const char* unsafe_because(const struct stat& status, bool folder = false) noexcept
{
    if (S_ISLNK(status.st_mode)) return "is a symbolic link";
    if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode))
        return folder ? "is not a folder" : "is not a regular file";
    if (status.st_uid != ::geteuid()) return "is owned by another user";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by others";
    return nullptr;
}

// The reason an open of `path` failed with `error`: a link or a special file (a FIFO without a
// reader fails a non-blocking open) is named as such, anything else in the system's words.
Reason open_reason(const std::string& path, int error) noexcept
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (const char* why = unsafe_because(status); why != nullptr && (S_ISLNK(status.st_mode) || !S_ISREG(status.st_mode)))
            return path_reason(path, why);
    }
    return Reason(std::strerror(error));
}

// Whether `status` is the null device's: it keeps nothing that anyone could read and never
// blocks, so a trace sent there is simply gone.
bool is_null_device(const struct stat& status) noexcept
{
    struct stat null_device {};
    return S_ISCHR(status.st_mode) && ::stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
           status.st_rdev == null_device.st_rdev;
}

// Checks the file open as `fd`; on refusal closes it and answers why. The null device passes
// only where `null_device` allows it.
Reason refuse_unsafe(int fd, const std::string& path, bool null_device = false) noexcept
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return Reason(std::strerror(error));
    }
    if (null_device && is_null_device(status)) return {};
    if (const char* why = unsafe_because(status)) {
        ::close(fd);
        return path_reason(path, why);
    }
    return {};
}

}  // namespace

Outcome<file_handle> open_append_owner_only(const std::string& path) noexcept
{
    // Not through a link, and without blocking on a FIFO; what exists is checked before the
    // first byte goes in. /dev/null stays the way to send lines nowhere.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return {nullptr, open_reason(path, errno)};
    if (Reason refused = refuse_unsafe(fd, path, true); !refused.text().empty()) return {nullptr, std::move(refused)};
    (void)::fcntl(fd, F_SETFL, O_APPEND);
    return {reinterpret_cast<file_handle>(static_cast<std::intptr_t>(fd) + 1), {}};
}

bool append(file_handle file, const char* data, std::size_t size) noexcept
{
    if (file == nullptr) return false;
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(file) - 1);
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void close_file(file_handle file) noexcept
{
    if (file != nullptr) ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(file) - 1));
}

Outcome<bool> check_owner_only(const std::string& path) noexcept
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {false, open_reason(path, errno)};
    if (Reason refused = refuse_unsafe(fd, path); !refused.text().empty()) return {false, std::move(refused)};
    ::close(fd);
    return {true, {}};
}

Outcome<bool> create_owner_only(const std::string& path) noexcept
{
    // Made afresh or not at all: a name that exists, a dangling link included, is checked instead.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {true, {}};
    }
    if (errno != EEXIST) return {false, Reason(std::strerror(errno))};
    return check_owner_only(path);
}

Outcome<bool> default_data_folder(std::string& folder)
{
    // Relative values of either variable are to be ignored, as the base directory rules say.
    folder.clear();
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home != nullptr && data_home[0] == '/')
        folder = data_home;
    else if (home != nullptr && home[0] == '/')
        folder = std::string(home) + "/.local/share";
    else
        return {false, Reason("neither XDG_DATA_HOME nor HOME names an absolute folder")};
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder += "/userprofile";

    // Every missing folder on the way, not only the last, is made owner-only.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string step = folder.substr(0, slash);
        if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) {
            Reason why(step + ": " + std::strerror(errno));
            folder.clear();
            return {false, std::move(why)};
        }
        if (slash == std::string::npos) break;
    }
    // A folder that was there already holds the user's databases only if no one else can swap
    // or plant files in it.
    struct stat status {};
    const char* why = ::lstat(folder.c_str(), &status) != 0 ? std::strerror(errno) : unsafe_because(status, true);
    if (why != nullptr) {
        Reason reason = path_reason(folder, why);
        folder.clear();
        return {false, std::move(reason)};
    }
    return {true, {}};
}

Outcome<bool> make_private_folder(std::string& path) noexcept
{
    // mkdtemp makes the folder with mode 0700 whatever the umask: no moment in which another
    // user could enter it.
    if (::mkdtemp(path.data()) == nullptr) return {false, Reason(std::strerror(errno))};
    return {true, {}};
}

bool owned_by_user(const std::string& path) noexcept
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && !S_ISLNK(status.st_mode) && status.st_uid == ::geteuid();
}

unsigned long current_process_id() noexcept
{
    return static_cast<unsigned long>(::getpid());
}

bool process_running(unsigned long id) noexcept
{
    const auto pid = static_cast<pid_t>(id);
    if (pid <= 0 || static_cast<unsigned long>(pid) != id) return false;
    // EPERM: it runs, as another user's.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// The pair that remove_when_ended names and the stopping note, kept where a signal handler can
// read them.
char ended_file[4096];
char ended_folder[4096];
char stopping_note[4096];
volatile sig_atomic_t stopping_note_size = 0;
volatile sig_atomic_t stop_holds = 0;
volatile sig_atomic_t held_stop = 0;
volatile sig_atomic_t stops_by_request = 0;
volatile sig_atomic_t requested_stop = 0;

// Only calls that are safe in a signal handler: write, unlink, rmdir, sigaction, raise.
void end_by(int signal_number) noexcept
{
    for (sig_atomic_t written = 0; written < stopping_note_size;) {
        const ssize_t got = ::write(2, stopping_note + written, static_cast<std::size_t>(stopping_note_size - written));
        if (got <= 0) break;
        written += static_cast<sig_atomic_t>(got);
    }
    if (ended_file[0] != '\0') (void)::unlink(ended_file);
    if (ended_folder[0] != '\0') (void)::rmdir(ended_folder);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)::sigaction(signal_number, &fallback, nullptr);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    (void)::raise(signal_number);
    // Outside a handler the signal has ended the process already; inside one it is blocked
    // until unblocked here.
    (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

extern "C" void on_stop_signal(int signal_number)
{
    if (stops_by_request != 0) {
        if (requested_stop == 0) requested_stop = signal_number;
        return;
    }
    if (stop_holds > 0) {
        if (held_stop == 0) held_stop = signal_number;
        return;
    }
    end_by(signal_number);
}

// Copies `text` where the handler reads it, with every signal blocked meanwhile.
void store_for_handler(char* to, std::size_t room, std::string_view text, volatile sig_atomic_t* size = nullptr) noexcept
{
    const std::size_t kept = std::min(text.size(), room - 1);
    sigset_t all{}, before{};
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_BLOCK, &all, &before);
    if (kept > 0) std::memcpy(to, text.data(), kept);  // an empty view may hold no pointer
    to[kept] = '\0';
    if (size != nullptr) *size = static_cast<sig_atomic_t>(kept);
    (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void install_stop_handler() noexcept
{
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        // A signal that the process was started to ignore (nohup) stays ignored.
        if (::sigaction(signal_number, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        struct sigaction stopping {};
        stopping.sa_handler = on_stop_signal;
        // Interrupted reads and writes go on: a held stop lets the document finish.
        stopping.sa_flags = SA_RESTART;
        sigfillset(&stopping.sa_mask);
        (void)::sigaction(signal_number, &stopping, nullptr);
    }
}

}  // namespace

void remove_when_ended(const std::string& file, const std::string& folder) noexcept
{
    if (file.size() >= sizeof ended_file || folder.size() >= sizeof ended_folder) return;
    store_for_handler(ended_file, sizeof ended_file, file);
    store_for_handler(ended_folder, sizeof ended_folder, folder);
    install_stop_handler();
}

void handle_stop_signals() noexcept
{
    install_stop_handler();
}

void hold_stop_signals() noexcept
{
    stop_holds = stop_holds + 1;
}

void release_stop_signals() noexcept
{
    if (stop_holds > 0) stop_holds = stop_holds - 1;
    if (stop_holds == 0 && held_stop != 0) end_by(held_stop);
}

void set_stopping_note(std::string_view note) noexcept
{
    store_for_handler(stopping_note, sizeof stopping_note, note, &stopping_note_size);
}

namespace {

// The stop signals that this process takes: those it was not started to ignore.
sigset_t stop_set() noexcept
{
    sigset_t set{};
    sigemptyset(&set);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (::sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&set, signal_number);
    }
    return set;
}

}  // namespace

void stop_by_request() noexcept
{
    stops_by_request = 1;
    install_stop_handler();
    // Taken by wait_for_stop as they come, not by a handler on whichever thread: a handler's
    // delivery may wait for that thread's next step, which a thread blocked in a call may never take.
    const sigset_t set = stop_set();
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop(int milliseconds) noexcept
{
    if (requested_stop == 0) {
        const sigset_t set = stop_set();
        const timespec wait{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
        const int got = ::sigtimedwait(&set, nullptr, &wait);
        if (got > 0 && requested_stop == 0) requested_stop = got;
    }
    return stop_requested();
}

int stop_requested() noexcept
{
    return requested_stop == 0 ? 0 : requested_stop == SIGINT ? 2 : 15;
}

std::optional<FileIdentity> file_identity(const std::string& path) noexcept
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::FILE* open_for_reading(const std::string& path) noexcept
{
    return std::fopen(path.c_str(), "rb");
}

void set_environment(const char* name, const char* value) noexcept
{
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

unsigned long long current_thread_id() noexcept
{
    return static_cast<unsigned long long>(::syscall(SYS_gettid));
}

SocketWait wait_readable(std::intptr_t socket, int milliseconds) noexcept
{
    pollfd watched{static_cast<int>(socket), POLLIN, 0};
    const int ready = ::poll(&watched, 1, milliseconds);
    if (ready < 0) return errno == EINTR ? SocketWait::interrupted : SocketWait::failed;
    return ready > 0 ? SocketWait::readable : SocketWait::timed_out;
}

bool stdin_is_terminal() noexcept
{
    return ::isatty(STDIN_FILENO) == 1;
}

std::vector<std::string> utf8_arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

ThreadValue::ThreadValue() noexcept : ThreadValue(nullptr) {}

ThreadValue::ThreadValue(ThreadEnd at_thread_end) noexcept
{
    pthread_key_t key{};
    made_ = pthread_key_create(&key, at_thread_end) == 0;
    slot_ = static_cast<unsigned long>(key);
}

ThreadValue::~ThreadValue()
{
    if (made_) (void)pthread_key_delete(static_cast<pthread_key_t>(slot_));
}

std::uintptr_t ThreadValue::get() const noexcept
{
    return made_ ? reinterpret_cast<std::uintptr_t>(pthread_getspecific(static_cast<pthread_key_t>(slot_))) : 0;
}

void ThreadValue::set(std::uintptr_t value) noexcept
{
    if (made_) (void)pthread_setspecific(static_cast<pthread_key_t>(slot_), reinterpret_cast<void*>(value));
}

}  // namespace cf::platform
