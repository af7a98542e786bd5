/*
 * Runs upctl as a process of its own for the tests and judges what comes back. A one-shot run
 * keeps its input and both outputs in files of a temporary folder and returns them as a Finished.
 * RunningShell feeds a live shell through a pipe and polls the file it prints to, while Piped has
 * pipes on both sides, so that the test sets the pace of reading. In both, finish() closes the
 * child's input before it waits, since the child reads until that end. The assertion helpers then
 * compare exit status, output lines and those lines of standard error that hold no tab.
 */
#include "tools/upctl/tests/upctl_process.h"

#include <algorithm>
#include <functional>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "framework/text/utf.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare environ; Piped hands it to posix_spawn so that the
// child gets this process's variables.
extern char** environ;
#endif

namespace upctl_test {
namespace {

// Every run chooses its data source with --db and shows its trace lines on standard error,
// whatever the environment of the test program says.
class PlainEnvironment : public ::testing::Environment {
public:
    // Runs once, before the first test. Child processes inherit the variables of this one, so
    // changing them here reaches every later run.
    void SetUp() override
    {
        for (const char* name : {"CF_PLUGIN_USERPROFILESOURCE", "CF_PLUGIN_REGISTRY", "CF_TRACE_FILE", "CF_TRACE_LEVEL"})
            cf::platform::set_environment(name, nullptr);
    }
};
// Registered during static initialisation, which is before RUN_ALL_TESTS needs it. googletest owns
// the object from then on and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new PlainEnvironment);

#ifdef _WIN32
// wchar_t is 16-bit here: the one UTF conversion's units are the wide API's.
std::wstring widen(const std::string& text)
{
    const std::u16string units = cf::text::utf16_from_utf8(text);
    return std::wstring(units.begin(), units.end());
}

// One argument as the C runtime's command-line parser reads it back: quoted, with the
// backslashes before a quote (and before the closing one) doubled.
std::wstring argument_quoted(const std::wstring& word)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t unit : word) {
        if (unit == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(unit == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += unit;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// upctl.exe beside the test program: the build's own path is a Linux one, which Wine's
// CreateProcessW does not take.
std::wstring upctl_program()
{
    static const char anchor = 0;
    return widen(cf::platform::module_folder(&anchor)) + L"\\upctl.exe";
}

// The program's own path comes first because the child's runtime takes the first word as argv[0];
// without it the first real argument would be lost.
std::wstring command_line(const Args& args)
{
    std::wstring line = argument_quoted(upctl_program());
    for (const std::string& arg : args) line += L' ' + argument_quoted(widen(arg));
    return line;
}

// Sole owner of a Windows handle, closed at the end of its scope. CreateFileW reports failure as
// INVALID_HANDLE_VALUE and other calls as null; the constructor folds both into null, so callers
// have one test to make.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) noexcept : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle()
    {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const noexcept { return handle_; }
    // Gives up ownership: the destructor then closes nothing, and the caller must see that the
    // handle is closed.
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }

private:
    HANDLE handle_;
};

// A file the child inherits as one of its standard handles.
HANDLE inheritable_file(const std::string& path, bool write)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts upctl with the three handles; the process handle, or null.
HANDLE start(const Args& args, HANDLE in, HANDLE out, HANDLE err)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into its command line buffer, so this has to be a mutable string
    // and not a literal or a const one.
    std::wstring line = command_line(args);
    const std::wstring program = upctl_program();
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started))
        return nullptr;
    ::CloseHandle(started.hThread);
    // The caller owns the process handle and has to close it; the thread handle is of no use here
    // and is closed at once.
    return started.hProcess;
}

// upctl writes text: its lines end in CR LF on Windows, which the tests read as the LF alone.
std::string output_in(const std::string& path)
{
    std::string text = read_file(path);
    std::string out;
    out.reserve(text.size());
    // Only a CR directly before an LF is dropped: "a\r\n" gives "a\n", while a CR elsewhere, or as
    // the last character, is kept as the program's own output.
    for (std::size_t at = 0; at < text.size(); ++at)
        if (!(text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')) out += text[at];
    return out;
}

// Blocks without a limit. -1 stands for a failed wait, the same value a Finished starts with.
int wait_for(HANDLE process)
{
    DWORD code = 0;
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(process, &code)) return -1;
    return static_cast<int>(code);
}
#else
// Every word is quoted by itself, so spaces, globs and dollar signs in an argument reach the
// program unchanged by the shell.
std::string command_line(const Args& args, const std::string& program = UPCTL_PROGRAM)
{
    std::string line = shell_quoted(program);
    for (const std::string& arg : args) line += ' ' + shell_quoted(arg);
    return line;
}

// The shell writes the exit status to a file, so that no platform's status encoding is needed.
std::string with_outputs(const std::string& command, const std::string& in, const std::string& out,
                         const std::string& err, const std::string& status)
{
    // The echo comes after a semicolon, so it runs whether the command succeeded or failed, and
    // the shell opens the status file only after the command has ended. RunningShell::ended()
    // relies on this order: once the file exists, the output is complete. With an empty `in` there
    // is no redirection and the command reads the shell's own standard input, which is the popen
    // pipe for RunningShell.
    return command + (in.empty() ? "" : " <" + shell_quoted(in)) + " >" + shell_quoted(out) + " 2>" +
           shell_quoted(err) + "; echo $? >" + shell_quoted(status);
}

// A missing file reads as empty and gives -1, so a run whose shell never reached the echo cannot
// pass for exit status 0. The newline that echo adds ends the number for stoi.
int status_in(const std::string& path)
{
    const std::string text = read_file(path);
    return text.empty() ? -1 : std::stoi(text);
}

#endif

}  // namespace

TempFolder::TempFolder()
{
    // Shared by all folders of this process and atomic, because run_upctl makes a folder on each
    // call and may be called from several threads at once. The serial keeps two names apart even
    // if the random number repeats.
    static std::atomic<unsigned> serial{0};
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("upctl-test-" + std::to_string(random()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder()
{
    // The error_code overload does not throw for file system errors, which matters in a
    // destructor: an exception there would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Nothing is special between single quotes except the quote itself, so each one closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word becomes '' and
// so still counts as an argument.
std::string shell_quoted(const std::string& word)
{
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A file that cannot be opened gives an empty string, not an error; status_in and the polling in
// RunningShell::prints depend on that. Binary mode keeps the bytes as written.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

Finished run_upctl(const Args& args, const std::string& input)
{
    // Has to outlive the run and the reading: the results are copied into the returned Finished
    // before the destructor removes the folder.
    const TempFolder io;
    const std::string in = io.file("in"), out = io.file("out"), err = io.file("err"), status = io.file("status");
    write_file(in, input);
#ifdef _WIN32
    // Stays -1 if a file could not be opened or the process did not start. The inner block closes
    // this side's handles before the outputs are read and the folder is removed, since Windows
    // will not finish deleting a file that is still open.
    int code = -1;
    {
        const Handle in_file(inheritable_file(in, false)), out_file(inheritable_file(out, true)),
            err_file(inheritable_file(err, true));
        if (in_file.get() != nullptr && out_file.get() != nullptr && err_file.get() != nullptr) {
            const Handle process(start(args, in_file.get(), out_file.get(), err_file.get()));
            if (process.get() != nullptr) code = wait_for(process.get());
        }
    }
    return {code, output_in(out), output_in(err)};
#else
    (void)std::system(with_outputs(command_line(args), in, out, err, status).c_str());
    return {status_in(status), read_file(out), read_file(err)};
#endif
}

// Anything beyond the plain start needs the POSIX shell; on Windows such a request comes back as
// status -1 with the reason in `err`, so that the test fails with an explanation.
Finished run_upctl_as(const Start& start, const Args& args, const std::string& input)
{
#ifdef _WIN32
    // Started directly, as run_upctl starts it: a shell's folder, PATH and variables are not
    // to be had for a Windows program here.
    if (!start.folder.empty() || !start.path_first.empty() || !start.environment.empty() || !start.stdout_to.empty() ||
        start.program != UPCTL_PROGRAM || start.time_limit_seconds > 0)
        return {-1, {}, "run_upctl_as: only the plain start is available on Windows"};
    return run_upctl(args, input);
#else
    const TempFolder io;
    const std::string in = io.file("in"), out = io.file("out"), err = io.file("err"), status = io.file("status");
    write_file(in, input);
    // The order of the parts matters. With all set it reads: cd 'dir' && PATH='first':"$PATH"
    // NAME=VALUE timeout 5 'upctl' ... The assignments have to stand directly before the command
    // to apply to it, and timeout passes them on to the program. If cd fails, the program does not
    // run and the recorded status is that of cd. `environment` goes in as it is, so its words must
    // already be quoted.
    std::string prefix;
    if (!start.folder.empty()) prefix += "cd " + shell_quoted(start.folder) + " && ";
    if (!start.path_first.empty()) prefix += "PATH=" + shell_quoted(start.path_first) + ":\"$PATH\" ";
    if (!start.environment.empty()) prefix += start.environment + " ";
    if (start.time_limit_seconds > 0) prefix += "timeout " + std::to_string(start.time_limit_seconds) + " ";
    // With stdout_to set, the capture file is never created, and the `out` of the result is
    // therefore empty.
    const std::string to = start.stdout_to.empty() ? out : start.stdout_to;
    (void)std::system(("{ " + prefix + with_outputs(command_line(args, start.program), in, to, err, status) + "; }").c_str());
    return {status_in(status), read_file(out), read_file(err)};
#endif
}

// The global arguments go before the subcommand. A failed start does not throw: pipe_ stays null,
// send() then does nothing, and prints() and finish() report what the files hold.
RunningShell::RunningShell(const Args& global_args, const std::string& output_folder, const std::string& name)
    : out_(output_folder + "/" + name + ".out"), err_(output_folder + "/" + name + ".err"),
      status_(output_folder + "/" + name + ".status")
{
    Args args = global_args;
    args.push_back("shell");
#ifdef _WIN32
    // The pipe's reading end is the child's standard input; the test keeps the writing end, never
    // inheritable, so that closing it ends the child's input.
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return;
    // Closes this side's copy of the reading end when the constructor returns, which leaves the
    // child as its only reader.
    const Handle reading(read_end);
    Handle writing(write_end);
    if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return;
    const Handle out_file(inheritable_file(out_, true)), err_file(inheritable_file(err_, true));
    if (out_file.get() == nullptr || err_file.get() == nullptr) return;
    process_ = start(args, reading.get(), out_file.get(), err_file.get());
    if (process_ == nullptr) return;
    // On success the descriptor owns the handle, hence the release after it; releasing earlier
    // would leak the handle when the call fails. In the same way the FILE owns the descriptor once
    // _fdopen succeeds. Binary mode sends line ends unchanged.
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(writing.get()), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) return;
    (void)writing.release();
    pipe_ = ::_fdopen(descriptor, "wb");
    if (pipe_ == nullptr) ::_close(descriptor);
#else
    const std::string command = "{ " + with_outputs(command_line(args), {}, out_, err_, status_) + "; }";
    pipe_ = ::popen(command.c_str(), "w");
#endif
}

RunningShell::~RunningShell()
{
    // finish() clears both members, so a shell that the test has already finished is not waited
    // for a second time.
    if (pipe_ != nullptr || process_ != nullptr) (void)finish();
}

bool RunningShell::ended() const
{
#ifdef _WIN32
    // A wait of zero milliseconds only asks for the state. A process that never started counts as
    // ended, so prints() gives up after one look.
    return process_ == nullptr || ::WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0;
#else
    return std::filesystem::exists(status_);
#endif
}

void RunningShell::send(const std::string& lines)
{
    if (pipe_ == nullptr) return;
    std::fputs(lines.c_str(), pipe_);
    // Without the flush the lines could stay in this side's buffer while the test waits for an
    // answer to them.
    std::fflush(pipe_);
}

::testing::AssertionResult RunningShell::prints(const std::string& text)
{
    // The whole output file is searched on each turn, every 20 ms, so text printed before this
    // call counts too. To wait for a second answer, a test needs text that differs from the first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // The status is read first: a shell that has ended has written all it ever will.
        const bool over = ended();
#ifdef _WIN32
        if (output_in(out_).find(text) != std::string::npos) return ::testing::AssertionSuccess();
#else
        if (read_file(out_).find(text) != std::string::npos) return ::testing::AssertionSuccess();
#endif
        if (over) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "the shell never printed \"" << text << "\"; it printed \""
                                         << read_file(out_) << "\" and on standard error \"" << read_file(err_)
                                         << "\"";
}

Finished RunningShell::finish()
{
#ifdef _WIN32
    // Closing the pipe is what tells the shell that its input is over, so it has to come before
    // the wait; the other way round both sides would wait for each other.
    if (pipe_ != nullptr) (void)std::fclose(pipe_);
    pipe_ = nullptr;
    int code = -1;
    if (process_ != nullptr) {
        code = wait_for(static_cast<HANDLE>(process_));
        ::CloseHandle(static_cast<HANDLE>(process_));
        process_ = nullptr;
    }
    return {code, output_in(out_), output_in(err_)};
#else
    // pclose closes the pipe and also waits for the shell, so the status file is complete when it
    // is read below. The status pclose returns is not needed.
    if (pipe_ != nullptr) (void)::pclose(pipe_);
    pipe_ = nullptr;
    return {status_in(status_), read_file(out_), read_file(err_)};
#endif
}

// "a\n\nb\n" gives "a", "" and "b": empty lines in the middle are kept, but a final newline starts
// no further line, so text with and without it compares equal.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> message_lines(const std::string& err)
{
    std::vector<std::string> lines;
    // A single tab anywhere makes a line a trace record, so a message that contains one would be
    // left out too.
    for (std::string& line : lines_of(err))
        if (line.find('\t') == std::string::npos) lines.push_back(std::move(line));
    return lines;
}

::testing::AssertionResult succeeds(const Finished& run)
{
    // A zero status is not enough: any message line on standard error also fails the check, while
    // trace lines are let through.
    if (run.status == 0 && message_lines(run.err).empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit status " << run.status << ", standard error:\n" << run.err;
}

::testing::AssertionResult fails_with(const Finished& run, int status, const std::string& line)
{
    const std::vector<std::string> messages = message_lines(run.err);
    // Compares the whole list, so an extra message fails just as a missing or different one does.
    if (run.status == status && messages == std::vector<std::string>{line}) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected exit status " << status << " and the one line \"" << line
                                         << "\"; got exit status " << run.status << " and standard error:\n"
                                         << run.err;
}

::testing::AssertionResult fails_starting_with(const Finished& run, int status, const std::string& start)
{
    const std::vector<std::string> messages = message_lines(run.err);
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (run.status == status && messages.size() == 1 && messages[0].rfind(start, 0) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected exit status " << status << " and one line starting \"" << start
                                         << "\"; got exit status " << run.status << " and standard error:\n"
                                         << run.err;
}

::testing::AssertionResult prints_lines(const Finished& run, const std::vector<std::string>& lines)
{
    if (lines_of(run.out) == lines) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "expected the lines:\n";
    // The brackets make spaces at the ends of an expected line visible in the failure text.
    for (const std::string& line : lines) failure << "  [" << line << "]\n";
    return failure << "got:\n" << run.out << "(exit status " << run.status << ", standard error: " << run.err << ")";
}

Finished DatabaseTest::upctl(Args args, const std::string& input) const
{
    // `args` is taken by value, so the insertion changes this copy alone. The option is put first,
    // ahead of the subcommand.
    args.insert(args.begin(), {"--db", db});
    return run_upctl(args, input);
}

#ifndef _WIN32
Piped::Piped(const Args& args, const std::string& err_file)
{
    // in[1] to in[0] carries the child's input, from[1] to from[0] its output; index 0 is the
    // reading end of each.
    int in[2], from[2];
    if (::pipe(in) != 0) return;
    if (::pipe(from) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added: the pipe ends are first copied to descriptors
    // 0 and 1, then all four originals are closed in the child. A child that kept in[1] would hold
    // its own input open and never see the end of it.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (const int fd : {in[0], in[1], from[0], from[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> words = {UPCTL_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into `words`, which must not be changed or destroyed before posix_spawn
    // has been called. The null entry marks the end of the array.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    started_ = posix_spawn(&pid, UPCTL_PROGRAM, &actions, nullptr, argv.data(), environ) == 0;
    pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(from[1]);
    // Kept even if the spawn failed, so that the destructor closes them. The ends closed just
    // above belong to the child alone: with from[1] still open here, reading would never come to
    // an end.
    in_ = in[1];
    out_ = from[0];
}

Piped::~Piped()
{
    if (in_ >= 0) ::close(static_cast<int>(in_));
    if (out_ >= 0) ::close(static_cast<int>(out_));
    // Only a child that has not been waited for is killed. After finish() its number is free for
    // the system to give to another process.
    if (started_ && !waited_) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        (void)::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
    }
}

void Piped::send(const std::string& text)
{
    // One write may take only part of the text, so the loop goes on from what was accepted; an
    // error ends it with the rest unsent. It blocks while the pipe is full and the child is not
    // reading.
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t wrote = ::write(static_cast<int>(in_), text.data() + sent, text.size() - sent);
        if (wrote <= 0) return;
        sent += static_cast<std::size_t>(wrote);
    }
}

void Piped::signal(int number)
{
    if (started_) ::kill(static_cast<pid_t>(pid_), number);
}

bool Piped::readable(int wait_ms)
{
    pollfd ready{static_cast<int>(out_), POLLIN, 0};
    // poll also reports a closed writing end, so "readable" includes the end of the output;
    // read_some() then returns false and tells the two apart.
    return ::poll(&ready, 1, wait_ms) > 0;
}

int Piped::finish()
{
    if (in_ >= 0) ::close(static_cast<int>(in_));
    in_ = -1;
    // The output is drained before the wait, because a child blocked on a full pipe would never
    // end and waitpid would never return.
    while (read_some()) {
    }
    int status = 0;
    if (started_) (void)::waitpid(static_cast<pid_t>(pid_), &status, 0);
    waited_ = true;
    return status;
}

bool Piped::ended_by(int status, int number)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == number;
}

bool Piped::read_some()
{
    char buffer[1 << 16];
    const ssize_t got = ::read(static_cast<int>(out_), buffer, sizeof buffer);
    // Zero is the end of the output and a negative count an error; callers treat both as nothing
    // more to come.
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
    return true;
}
#else
Piped::Piped(const Args& args, const std::string& err_file)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr, parent_in = nullptr, parent_out = nullptr, child_out = nullptr;
    // `inherit` makes both ends of each pipe inheritable. The test's own ends have that taken away
    // again before the process is created; otherwise the child would hold the writing end of its
    // own input and closing it here would not end that input.
    if (!::CreatePipe(&child_in, &parent_in, &inherit, 0)) return;
    if (!::CreatePipe(&parent_out, &child_out, &inherit, 0)) {
        ::CloseHandle(child_in);
        ::CloseHandle(parent_in);
        return;
    }
    ::SetHandleInformation(parent_in, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(parent_out, HANDLE_FLAG_INHERIT, 0);
    const Handle err(inheritable_file(err_file, true));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = err.get();
    PROCESS_INFORMATION process{};
    std::wstring line = command_line(args);
    const std::wstring program = upctl_program();
    // A console of its own, which the test attaches to when it sends a control event.
    started_ = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                                nullptr, &startup, &process) != FALSE;
    ::CloseHandle(child_in);
    ::CloseHandle(child_out);
    // Stored before the check of started_, so that the destructor closes the test's ends after a
    // failed start as well.
    in_ = reinterpret_cast<std::intptr_t>(parent_in);
    out_ = reinterpret_cast<std::intptr_t>(parent_out);
    if (!started_) return;
    ::CloseHandle(process.hThread);
    process_ = process.hProcess;
    pid_ = process.dwProcessId;
}

Piped::~Piped()
{
    if (in_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(in_));
    if (out_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(out_));
    if (process_ != nullptr) {
        // After finish() the process has already ended and only its handle is left to close;
        // otherwise it is terminated, and the wait for that is limited to 10 seconds.
        if (!waited_) {
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, 10000);
        }
        ::CloseHandle(process_);
    }
}

void Piped::send(const std::string& text)
{
    DWORD wrote = 0;
    (void)::WriteFile(reinterpret_cast<HANDLE>(in_), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

BOOL WINAPI passed_over(DWORD) noexcept
{
    return TRUE;  // the event is the child's; the test goes on
}

void Piped::signal(int)
{
    if (!started_) return;
    // The event goes to every process of a console: the test joins the child's for the moment.
    ::FreeConsole();
    if (!::AttachConsole(static_cast<DWORD>(pid_))) return;
    ::SetConsoleCtrlHandler(passed_over, TRUE);
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    ::Sleep(100);  // the handlers run on threads of their own
    ::FreeConsole();
    ::SetConsoleCtrlHandler(passed_over, FALSE);
}

bool Piped::readable(int wait_ms)
{
    // An anonymous pipe cannot be waited on with a time limit, so its state is looked at every 10
    // ms until the deadline. The look comes before the deadline test, so a wait of 0 still checks
    // once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(reinterpret_cast<HANDLE>(out_), nullptr, 0, nullptr, &available, nullptr)) return true;  // ended: read says so
        if (available > 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::Sleep(10);
    }
}

int Piped::finish()
{
    if (in_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(in_));
    in_ = -1;
    while (read_some()) {
    }
    // Stays 1 if no process was started, so that a failed start does not read as success.
    DWORD code = 1;
    if (process_ != nullptr) {
        ::WaitForSingleObject(process_, INFINITE);
        ::GetExitCodeProcess(process_, &code);
    }
    waited_ = true;
    return static_cast<int>(code);
}

bool Piped::ended_by(int status, int)
{
    // SIGINT is 2, so this is exit code 130. The number passed in plays no part, as signal() sends
    // Ctrl+C whatever it is given.
    return status == 128 + SIGINT;
}

bool Piped::read_some()
{
    char buffer[1 << 16];
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(out_), buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
    // Standard output is in text mode there: its line ends are taken as the POSIX ones.
    for (DWORD i = 0; i < got; ++i)
        if (buffer[i] != '\r') out += buffer[i];
    return true;
}
#endif

bool Piped::read_until(const std::string& text, int wait_ms)
{
    // The search comes first, so text already in `out` returns at once without reading. `wait_ms`
    // starts anew for each read: it limits a silence, not the whole call, and a process that keeps
    // printing can hold the loop for longer.
    while (out.find(text) == std::string::npos)
        if (!readable(wait_ms) || !read_some()) return false;
    return true;
}


std::string strict_json(const std::string& text, const std::function<std::string(const std::string& digits)>& lone)
{
    const auto unit_at = [&](std::size_t at) -> long {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
        const std::string digits = text.substr(at + 2, 4);
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
        return std::stol(digits, nullptr, 16);
    };
    std::string strict;
    strict.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '\\' || at + 1 >= text.size()) {
            strict += text[at++];
            continue;
        }
        const long unit = unit_at(at);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long next = unit_at(at + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                strict.append(text, at, 12);
                at += 12;
                continue;
            }
        }
        // Reached by a low surrogate without a high one before it, or a high one without a low one
        // after it. Only these six characters are replaced; what follows is examined afresh.
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            strict += lone(text.substr(at + 2, 4));
            at += 6;
            continue;
        }
        strict.append(text, at, 2);  // any other escape, a backslash's own included
        at += 2;
    }
    return strict;
}

nlohmann::json parse_exported(const std::string& text)
{
    // The replacement is six characters of JSON text, which the parser then decodes. The final
    // false turns exceptions off, so bad input comes back as a discarded value that the caller has
    // to test for.
    return nlohmann::json::parse(strict_json(text, [](const std::string&) { return std::string("\\uFFFD"); }), nullptr,
                                 false);
}

nlohmann::json exported_users(const std::string& db, const std::string& context)
{
    const Finished run = run_upctl({"--db", db, "--context", context, "export", "--json"});
    EXPECT_TRUE(succeeds(run));
    const nlohmann::json exported = parse_exported(run.out);
    EXPECT_FALSE(exported.is_discarded()) << run.out;
    // The expectations above record a failure but do not stop the function, so this guard keeps
    // the accesses below from running on a value without "users". The result is then a null value.
    if (exported.is_discarded() || !exported.contains("users")) return {};
    EXPECT_EQ(exported.value("context", ""), context);
    return exported["users"];
}

namespace {

// The documents a watch printed so far, each a JSON object that ends in a line "}".
std::vector<nlohmann::json> watch_documents(const std::string& out)
{
    std::vector<nlohmann::json> documents;
    std::size_t start = 0;
    // Matches only a brace alone at the start of its line, so an indented one inside a document
    // does not end it. The three characters of the match belong to the document, hence end + 3. A
    // document that has only partly arrived has no such line yet and is left for a later call on
    // the longer text.
    for (std::size_t end = out.find("\n}\n"); end != std::string::npos; end = out.find("\n}\n", start)) {
        documents.push_back(nlohmann::json::parse(out.substr(start, end + 3 - start), nullptr, false));
        start = end + 3;
    }
    return documents;
}

// The documents that name `user`, changed or removed.
std::vector<nlohmann::json> naming(const std::vector<nlohmann::json>& documents, const std::string& user)
{
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& document : documents) {
        // Text that did not parse is a discarded value, not an object, and is passed over. In an
        // object both "removed" and "users" have to be present, since operator[] on a const value
        // adds no missing member.
        if (!document.is_object()) continue;
        const bool removed = std::find(document["removed"].begin(), document["removed"].end(), user) !=
                             document["removed"].end();
        if (document["users"].contains(user) || removed) out.push_back(document);
    }
    return out;
}

}  // namespace

// Each ASSERT leaves the function on failure, and the destructor of `watch` then ends the process,
// so an early return leaves no watch running.
void check_a_watch_prints_every_commit_once(const std::function<Args(Args)>& on_store, const std::string& err_file)
{
    // `set` changes a user that exists.
    for (const char* user : {"alice", "warm", "bob", "s1", "s2", "s3"})
        ASSERT_TRUE(succeeds(run_upctl(on_store({"add", user, "color", "A"}))));
    Piped watch(on_store({"watch", "--json"}), err_file);
    ASSERT_TRUE(watch.started());
    // The watch counts from the revision it found when it started: commits of another user until
    // it prints one.
    for (int round = 0; naming(watch_documents(watch.out), "warm").empty() && round < 100; ++round) {
        ASSERT_TRUE(succeeds(run_upctl(on_store({"set", "warm", "color", std::to_string(round)}))));
        (void)watch.read_until("\n}\n", 300);
    }
    ASSERT_FALSE(naming(watch_documents(watch.out), "warm").empty()) << watch.out;
    // Waits up to 300 times 100 ms of silence, about 30 seconds, for the expected number of
    // documents. The text it reads for is not expected to occur, so each read_until takes in
    // whatever has come until the output falls quiet. The documents are returned even when there
    // are too few, for the caller to compare the count.
    const auto printed_for = [&](const std::string& user, std::size_t expected) {
        for (int wait = 0; naming(watch_documents(watch.out), user).size() < expected && wait < 300; ++wait)
            (void)watch.read_until("never printed", 100);
        return naming(watch_documents(watch.out), user);
    };

    // A value set away and back: two commits, each printed, the last with the value it came back to.
    ASSERT_TRUE(succeeds(run_upctl(on_store({"set", "alice", "color", "B"}))));
    ASSERT_TRUE(succeeds(run_upctl(on_store({"set", "alice", "color", "A"}))));
    const std::vector<nlohmann::json> away_and_back = printed_for("alice", 2);
    ASSERT_EQ(away_and_back.size(), 2u) << watch.out;
    EXPECT_EQ(away_and_back[1]["users"]["alice"]["color"], nlohmann::json::array({"A"}));
    EXPECT_LT(away_and_back[0]["revision"].get<uint64_t>(), away_and_back[1]["revision"].get<uint64_t>());

    // 30 sets as fast as processes run one after another.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(succeeds(run_upctl(on_store({"set", "bob", "color", std::to_string(i)}))));
    const std::vector<nlohmann::json> quick = printed_for("bob", 30);
    EXPECT_EQ(quick.size(), 30u) << watch.out;
    EXPECT_EQ(quick.back()["users"]["bob"]["color"], nlohmann::json::array({"29"}));

    // Three shells at once, each committing 40 times: 120 commits, each printed once, in order.
    std::vector<std::future<Finished>> shells;
    for (const char* user : {"s1", "s2", "s3"}) {
        std::string script;
        // Each turn is a set and a commit of its own, so one script makes 40 commits with a
        // different value each time.
        for (int i = 0; i < 40; ++i) script += std::string("set ") + user + " color " + std::to_string(i) + "\ncommit\n";
        // launch::async gives every shell a thread, without which they could run one after another
        // and not compete. The script is captured by value because it ends with this turn of the
        // loop, before the thread may have read it.
        shells.push_back(std::async(std::launch::async, [&, script] { return run_upctl(on_store({"shell"}), script); }));
    }
    for (std::future<Finished>& shell : shells) {
        const Finished done = shell.get();
        EXPECT_EQ(done.status, 0) << done.err;
    }
    std::size_t total = 0;
    for (const char* user : {"s1", "s2", "s3"}) {
        SCOPED_TRACE(user);
        const std::vector<nlohmann::json> printed = printed_for(user, 40);
        EXPECT_EQ(printed.size(), 40u);
        total += printed.size();
    }
    EXPECT_EQ(total, 120u);
    // The counts show that no commit is missing; strictly rising revisions over all users show
    // that none is printed twice or out of order. Starting from 0 asks the first revision to be at
    // least 1.
    uint64_t last = 0;
    for (const nlohmann::json& document : watch_documents(watch.out)) {
        ASSERT_TRUE(document.is_object());
        EXPECT_GT(document["revision"].get<uint64_t>(), last) << "in order, each once";
        last = document["revision"].get<uint64_t>();
    }
    // The watch is told to stop before finish(), which would otherwise read on for as long as the
    // watch runs. How it ended is not checked here.
    watch.signal(SIGTERM);
    (void)watch.finish();
}

}  // namespace upctl_test
