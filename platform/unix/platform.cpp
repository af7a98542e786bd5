// POSIX only: dlopen for modules, newlocale/towlower_l for folding, poll for a socket. The ELF
// loader needs no load notification; the component's module-wide state is built by its static
// constructors.
#include "platform/platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <link.h>
#include <locale.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

Outcome<file_handle> open_append_owner_only(const std::string& path) noexcept
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return {nullptr, Reason(std::strerror(errno))};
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

Outcome<bool> create_owner_only(const std::string& path) noexcept
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return {false, Reason(std::strerror(errno))};
    ::close(fd);
    return {true, {}};
}

std::string default_data_folder()
{
    // Relative values of either variable are to be ignored, as the base directory rules say.
    std::string folder;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home != nullptr && data_home[0] == '/')
        folder = data_home;
    else if (home != nullptr && home[0] == '/')
        folder = std::string(home) + "/.local/share";
    else
        return {};
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder += "/userprofile";

    // Every missing folder on the way, not only the last, is made owner-only.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string step = folder.substr(0, slash);
        if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) return {};
        if (slash == std::string::npos) break;
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
    return folder;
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

ThreadValue::ThreadValue() noexcept
{
    pthread_key_t key{};
    made_ = pthread_key_create(&key, nullptr) == 0;
    slot_ = static_cast<unsigned long>(key);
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
