/*
 * Starts the built program as a child process whose output goes to two files, then polls the first
 * file until the address line appears and takes the URL, port and token from it. finished() looks
 * without blocking whether the child has ended and records its status, while stop() ends the child
 * first and then reports through finished(). The child is held by a process handle on Windows and
 * by a pid elsewhere. Giving that up once the child is reaped lets either function be called
 * again. The destructor calls stop(), so the server does not outlive its object.
 */
#include "tools/upctl/tests/serve_process.h"

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace upctl_test {
namespace {

#ifdef _WIN32
std::wstring wide(const std::string& text)
{
    // The first call has no buffer and only measures. The length is passed explicitly, so neither
    // call counts a terminating zero.
    std::wstring out(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()));
    return out;
}

// The quoting that the C run time's argument parsing undoes.
std::wstring quoted(const std::wstring& arg)
{
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes escape only in front of a quote. There the run is doubled and one more added
        // for the quote itself, so one backslash becomes three; before any other character the run
        // is copied as it is.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    // The closing quote comes next, so a trailing run is doubled too. Otherwise an argument ending
    // in a backslash would escape that quote and run into the next argument.
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

HANDLE inheritable(const std::string& path)
{
    // TRUE makes the handle inheritable, without which the child could not write through it.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

}  // namespace

RunningServer::RunningServer(const Args& args, const Args& serve_args, const std::string& folder)
    : out_(folder + "/serve.out"), err_(folder + "/serve.err")
{
    Args all = args;
    all.push_back("serve");
    all.insert(all.end(), serve_args.begin(), serve_args.end());
#ifdef _WIN32
    std::wstring line = quoted(wide(UPCTL_PROGRAM));
    for (const std::string& arg : all) line += L" " + quoted(wide(arg));
    HANDLE out = inheritable(out_), err = inheritable(err_);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. A failed
    // start leaves handle_ null.
    if (::CreateProcessW(wide(UPCTL_PROGRAM).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        ::CloseHandle(started.hThread);
        handle_ = started.hProcess;
    }
    ::CloseHandle(in);
    ::CloseHandle(out);
    ::CloseHandle(err);
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words = {UPCTL_PROGRAM};
    words.insert(words.end(), all.begin(), all.end());
    std::vector<char*> argv;
    // The pointers lead into words, which must not change until the spawn is done.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, UPCTL_PROGRAM, &actions, nullptr, argv.data(), environ) == 0) process_ = pid;
    posix_spawn_file_actions_destroy(&actions);
#endif
    // The address line is the first thing it prints.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // If the time runs out, port_ stays 0 and started() reports the failure.
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string printed = read_file(out_);
        const auto scheme = printed.find("://");
        // The address starts after the last blank before the scheme. Without a blank, rfind gives
        // npos and adding 1 wraps to 0, the start of the text.
        const auto at = scheme == std::string::npos ? scheme : printed.rfind(' ', scheme) + 1;
        const auto end = printed.find('\n', at == std::string::npos ? 0 : at);
        // The line end must be there too, as the file may be read while the line is half written.
        if (at != std::string::npos && end != std::string::npos) {
            url_ = printed.substr(at, end - at);
            if (!url_.empty() && url_.back() == '\r') url_.pop_back();
            // Searching behind "://" skips the scheme's own colon. stoi then stops at the first
            // character that is no digit.
            const auto colon = url_.find(':', url_.find("://") + 3);
            port_ = std::stoi(url_.substr(colon + 1));
            token_ = url_.substr(url_.find("token=") + 6);
            return;
        }
        if (finished().status != -1) return;  // it ended without serving
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

RunningServer::~RunningServer()
{
    (void)stop();
}

::testing::AssertionResult RunningServer::started() const
{
    if (port_ > 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "upctl serve printed no address; it printed \"" << read_file(out_)
                                         << "\" and on standard error \"" << read_file(err_) << "\"";
}

Finished RunningServer::finished()
{
#ifdef _WIN32
    if (handle_ != nullptr) {
        DWORD code = 0;
        if (::WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0 &&
            ::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code)) {
            status_ = static_cast<int>(code);
            ::CloseHandle(static_cast<HANDLE>(handle_));
            handle_ = nullptr;
        }
    }
#else
    if (process_ > 0) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, so status_ stays -1 until it is reaped.
        if (::waitpid(static_cast<pid_t>(process_), &status, WNOHANG) == static_cast<pid_t>(process_)) {
            // A death by signal is told as a shell does: SIGTERM, 15, gives 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            process_ = -1;
        }
    }
#endif
    return {status_, read_file(out_), read_file(err_)};
}

Finished RunningServer::stop()
{
#ifdef _WIN32
    // Termination is asynchronous, hence the wait. The handle stays open for finished() to read
    // the code and close it.
    if (handle_ != nullptr) {
        ::TerminateProcess(static_cast<HANDLE>(handle_), 143);
        ::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    }
#else
    if (process_ > 0) {
        ::kill(static_cast<pid_t>(process_), SIGTERM);
        int status = 0;
        if (::waitpid(static_cast<pid_t>(process_), &status, 0) == static_cast<pid_t>(process_))
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A reaped pid may be given to another process, so it must not be signalled again.
        process_ = -1;
    }
#endif
    return finished();
}

}  // namespace upctl_test
