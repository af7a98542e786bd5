// A writer process commits large contexts to the SQLite source one after another and is killed
// with SIGKILL (on Windows TerminateProcess) at random moments, often in the middle of a commit. After every kill the file is
// sound and a fresh component loads exactly one committed state: the last one the writer saw
// acknowledged, or the one it had in flight; never a mix and never an older one.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cf/cf_trace.h"
#include "plugins/sqlite/tests/sqlite_fixture.h"
#include "tests/robustness/crash_states.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;
using support::Str;
using namespace crash_states;

constexpr int kKills = 200;

// One writer process and what it has said so far.
class Writer {
public:
#ifdef _WIN32
    Writer(std::uint64_t first_round, std::uint64_t last_round)
    {
        // The writer's environment: this one's without the trace file and level, and level 1.
        std::wstring environment = L"CF_TRACE_LEVEL=1";
        environment += L'\0';
        if (wchar_t* block = ::GetEnvironmentStringsW()) {
            for (const wchar_t* variable = block; *variable != L'\0'; variable += std::wcslen(variable) + 1)
                if (std::wcsncmp(variable, L"CF_TRACE_FILE=", 14) != 0 && std::wcsncmp(variable, L"CF_TRACE_LEVEL=", 15) != 0)
                    environment.append(variable).push_back(L'\0');
            ::FreeEnvironmentStringsW(block);
        }
        environment += L'\0';
        // Beside this program: the build's own path is a Linux one, which Wine does not take.
        const std::string program = support::bin_dir() + "\\robustness_crash_writer.exe";
        std::wstring wide_program(program.size(), L'\0');
        wide_program.resize(static_cast<std::size_t>(::MultiByteToWideChar(
            CP_UTF8, 0, program.data(), static_cast<int>(program.size()), wide_program.data(), static_cast<int>(program.size()))));
        std::wstring line = L"\"" + wide_program + L"\" " + std::to_wstring(first_round) + L" " + std::to_wstring(last_round);

        // Only the pipe's writing end is inherited, as the writer's standard output.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) return;
        ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = write_end;
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION started{};
        const bool made = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                           environment.data(), nullptr, &startup, &started);
        ::CloseHandle(write_end);
        if (!made) {
            ::CloseHandle(read_end);
            return;
        }
        ::CloseHandle(started.hThread);
        process_ = started.hProcess;
        out_ = read_end;
    }
    ~Writer()
    {
        if (process_ != nullptr) {
            (void)::TerminateProcess(process_, kKilledStatus);
            (void)::WaitForSingleObject(process_, INFINITE);
            ::CloseHandle(process_);
        }
        if (out_ != nullptr) ::CloseHandle(out_);
    }
#else
    Writer(std::uint64_t first_round, std::uint64_t last_round)
    {
        // The writer's expected misses (keys that a round brings back) are not worth a trace
        // line, and its lines would land in the test's trace capture.
        std::vector<std::string> environment{"CF_TRACE_LEVEL=1"};
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (std::strncmp(*variable, "CF_TRACE_FILE=", 14) != 0 && std::strncmp(*variable, "CF_TRACE_LEVEL=", 15) != 0)
                environment.emplace_back(*variable);
        std::vector<char*> envp;
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string program = CRASH_WRITER_PROGRAM, first = std::to_string(first_round), last = std::to_string(last_round);
        char* argv[] = {program.data(), first.data(), last.data(), nullptr};

        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            (void)::dup2(ends[1], STDOUT_FILENO);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(ends[1]);
        out_ = ends[0];
        if (pid_ < 0) {
            ::close(out_);
            out_ = -1;
        }
    }
    ~Writer()
    {
        if (pid_ > 0) {
            (void)::kill(pid_, SIGKILL);
            (void)::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
#endif
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

#ifdef _WIN32
    bool started() const noexcept { return process_ != nullptr && out_ != nullptr; }
#else
    bool started() const noexcept { return pid_ > 0 && out_ >= 0; }
#endif

    // Reads lines until `until` holds for one of them or the deadline passes; false without the
    // line (deadline, or the writer's output ended).
    template <class Predicate>
    bool read_until(Clock::time_point deadline, Predicate&& until)
    {
        for (;;) {
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                const std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                note(line);
                if (until(line)) return true;
            }
            if (ended_) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
#ifdef _WIN32
            // A pipe has no wait with a deadline: what is there is taken, else a millisecond passes.
            DWORD available = 0;
            if (!::PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) {
                ended_ = true;  // the writer is gone and its output all read
                continue;
            }
            if (available == 0) {
                ::Sleep(1);
                continue;
            }
            char buffer[4096];
            DWORD n = 0;
            if (!::ReadFile(out_, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) ended_ = true;
            // Its lines end in CR LF.
            for (DWORD at = 0; at < n; ++at)
                if (buffer[at] != '\r') pending_ += buffer[at];
#else
            pollfd readable{out_, POLLIN, 0};
            const int polled = ::poll(&readable, 1, static_cast<int>(left));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) ended_ = true;
            else pending_.append(buffer, static_cast<std::size_t>(n));
#endif
        }
    }
    void read_for(Milliseconds span)
    {
        (void)read_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(span), [](const std::string&) { return false; });
    }

    // Kills the writer and reads what it wrote before it died; false when it had ended by itself.
#ifdef _WIN32
    bool kill()
    {
        killed_at_ = Clock::now();
        const bool alive = ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
        const bool terminated = ::TerminateProcess(process_, kKilledStatus) != 0;
        DWORD status = 0;
        (void)::WaitForSingleObject(process_, INFINITE);
        (void)::GetExitCodeProcess(process_, &status);
        ::CloseHandle(process_);
        process_ = nullptr;
        (void)read_until(Clock::now() + std::chrono::seconds(10), [](const std::string&) { return false; });
        return alive && terminated && status == kKilledStatus;
    }
#else
    bool kill()
    {
        killed_at_ = Clock::now();
        const bool alive = ::waitpid(pid_, nullptr, WNOHANG) == 0;
        (void)::kill(pid_, SIGKILL);
        int status = 0;
        (void)::waitpid(pid_, &status, 0);
        pid_ = -1;
        (void)read_until(Clock::now() + std::chrono::seconds(10), [](const std::string&) { return false; });
        return alive && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
#endif

    // How long the commit in flight had run when the writer was killed.
    Milliseconds commit_running_at_kill() const { return killed_at_ - begun_at_; }

    bool ready = false;
    std::optional<std::uint64_t> last_begun;
    std::optional<std::uint64_t> last_done;
    std::vector<std::string> failures;
    int commits = 0;
    std::vector<Milliseconds> commit_times;

private:
    void note(const std::string& line)
    {
        const Clock::time_point now = Clock::now();
        if (line == "ready") {
            ready = true;
        } else if (line.rfind("begin ", 0) == 0) {
            last_begun = std::stoull(line.substr(6));
            begun_at_ = now;
        } else if (line.rfind("done ", 0) == 0) {
            last_done = std::stoull(line.substr(5));
            ++commits;
            commit_times.push_back(now - begun_at_);
        } else {
            failures.push_back(line);
        }
    }

#ifdef _WIN32
    // The exit status the writer is ended with, which it never gives itself.
    static constexpr UINT kKilledStatus = 0xDEAD;
    HANDLE process_ = nullptr;
    HANDLE out_ = nullptr;
#else
    pid_t pid_ = -1;
    int out_ = -1;
#endif
    std::string pending_;
    bool ended_ = false;
    Clock::time_point begun_at_;
    Clock::time_point killed_at_;
};

std::string integrity_of(const std::filesystem::path& file)
{
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(sqlite_test::utf8_path(file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(statement, 0);
                answer += (answer.empty() ? "" : "; ") + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            }
        (void)sqlite3_finalize(statement);
    }
    if (answer.empty()) answer = sqlite3_errmsg(db);
    (void)sqlite3_close(db);
    return answer;
}

// A rollback journal that SQLite takes as the record of an interrupted commit: present, and
// its header written. (A commit killed before its journal was synced leaves a journal whose
// header is still zero; the database file was not touched yet, and SQLite ignores that one.)
bool hot_journal(const std::filesystem::path& file)
{
    std::ifstream in(file.string() + "-journal", std::ios::binary);
    char first = 0;
    return in.read(&first, 1) && first != 0;
}

// What a fresh component finds of the crash context, user by user and key by key.
Users loaded_through_component(const sqlite_test::Host& host)
{
    Users users;
    for (int user = 0; user < kMostUsers; ++user) {
        for (int key = 0; key < kKeys; ++key) {
            CFRESULT result = RESULT_OK;
            const Values values = sqlite_test::read(host, kContext, user_name(user).c_str(), key_name(key).c_str(), &result);
            if (result == RESULT_OK) users[user_name(user)][key_name(key)] = values;
        }
    }
    return users;
}

// The states that a file may hold after a kill: `acknowledged`, or `in_flight` when the writer
// had called Commit without seeing it return.
::testing::AssertionResult one_of(const Users& found, std::uint64_t acknowledged, std::optional<std::uint64_t> in_flight)
{
    if (found == state(acknowledged) || (in_flight && found == state(*in_flight))) return ::testing::AssertionSuccess();
    std::set<std::uint64_t> rounds;
    std::size_t values = 0;
    for (const auto& [user, keys] : found)
        for (const auto& [key, texts] : keys)
            for (const std::u16string& text : texts) {
                ++values;
                if (auto round = round_named_in(Users{{user, Keys{{key, Values{text}}}}})) rounds.insert(*round);
            }
    auto failure = ::testing::AssertionFailure() << "the file holds " << found.size() << " users and " << values
                                                 << " values from the rounds";
    for (const std::uint64_t round : rounds) failure << ' ' << round;
    failure << "; expected exactly round " << acknowledged;
    if (in_flight) failure << " or round " << *in_flight;
    return failure;
}

class CrashTest : public sqlite_test::SqliteSourceTest {};

TEST_F(CrashTest, KilledWritersLeaveOneCommittedState)
{
    trace_set_level(2);  // thousands of reads per kill: only failures are worth a line
    const unsigned seed = std::random_device{}();
    std::printf("crash test seed %u\n", seed);
    std::mt19937 random(seed);

    // The first state is committed here, so that every kill has one to fall back on.
    std::uint64_t acknowledged = 0;
    {
        const sqlite_test::Host host = host_with(kContext);
        ASSERT_EQ(enter(*host, kContext, acknowledged), RESULT_OK);
        ASSERT_EQ(host->Commit(Str(kContext)), RESULT_OK);
    }

    int kills = 0, commits = 0, mid_commit = 0, rolled_back = 0, in_flight_found = 0;
    Milliseconds commit_time{60};  // until the first commits are measured
    std::uint64_t next_round = 1;
    for (int attempt = 0; attempt < kKills; ++attempt) {
        SCOPED_TRACE("kill " + std::to_string(attempt + 1) + ", first round " + std::to_string(next_round));
        Writer writer(next_round, next_round + 100000);
        ASSERT_TRUE(writer.started());
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        ASSERT_TRUE(writer.read_until(deadline, [](const std::string& line) { return line == "ready"; }))
            << "the writer never got ready; it said: " << ::testing::PrintToString(writer.failures);

        // A third of the kills come anywhere in the next few rounds (changes, export, commit), a
        // third inside a commit that has begun, and a third a moment after the commit's journal
        // was synced, when SQLite writes the file itself: in a sanitized build the component's own
        // work fills most of a commit, and kills timed by the clock alone seldom land there.
        const auto begun = [](const std::string& line) { return line.rfind("begin ", 0) == 0; };
        const auto uniform = [&](double most) { return std::uniform_real_distribution<double>(0, most)(random); };
        if (attempt % 3 == 0) {
            writer.read_for(uniform(3.0 * commit_time.count()) * Milliseconds(1));
        } else if (attempt % 3 == 1) {
            ASSERT_TRUE(writer.read_until(deadline, begun));
            writer.read_for(uniform(1.2 * commit_time.count()) * Milliseconds(1));
        } else {
            ASSERT_TRUE(writer.read_until(deadline, begun));
            while (Clock::now() < deadline && !hot_journal(database) && writer.last_done != writer.last_begun)
                writer.read_for(Milliseconds(1));
            writer.read_for(uniform(2.0) * Milliseconds(1));
        }
        ASSERT_TRUE(writer.kill()) << "the writer ended before it was killed; it said: "
                                   << ::testing::PrintToString(writer.failures);
        ASSERT_TRUE(writer.failures.empty()) << ::testing::PrintToString(writer.failures);
        ++kills;
        commits += writer.commits;
        if (!writer.commit_times.empty()) {
            Milliseconds total{0};
            for (const Milliseconds& time : writer.commit_times) total += time;
            commit_time = (commit_time * 3 + total / static_cast<double>(writer.commit_times.size())) / 4;
        }

        if (writer.last_done) acknowledged = *writer.last_done;
        std::optional<std::uint64_t> in_flight;
        if (writer.last_begun && (!writer.last_done || *writer.last_begun > *writer.last_done)) {
            in_flight = writer.last_begun;
            ++mid_commit;
            // A commit that outran the estimate shows it short (a slow machine, a sanitizer);
            // left short, no commit might ever be let finish and no kill would land late in one.
            const Milliseconds running = writer.commit_running_at_kill();
            if (running > commit_time) commit_time = running * 1.5;
        }

        // Through the plug-in first, so that it is the plug-in that meets the interrupted commit.
        if (hot_journal(database)) ++rolled_back;
        Users through_component;
        {
            const sqlite_test::Host host = host_with(kContext);
            through_component = loaded_through_component(host);
        }
        ASSERT_TRUE(one_of(through_component, acknowledged, in_flight));
        EXPECT_FALSE(hot_journal(database)) << "the interrupted commit was not rolled back";
        ASSERT_EQ(integrity_of(database), "ok");
        const std::optional<Users> stored = sqlite_test::StoredFile(database).context(kFoldedContext);
        ASSERT_TRUE(stored.has_value());
        ASSERT_TRUE(sqlite_test::same_users(through_component, *stored)) << "the component loaded what the file holds";

        if (in_flight && through_component == state(*in_flight)) {
            acknowledged = *in_flight;
            ++in_flight_found;
        }
        next_round = std::max(writer.last_begun.value_or(0), acknowledged) + 1;
    }

    // Kills that never let a commit finish, or never met one writing, would prove little.
    EXPECT_GT(commits, 0) << "no commit ever finished before its writer was killed";
    EXPECT_GT(rolled_back, 0) << "no kill came while a commit was writing the file";
    std::printf("figure: kills=%d commits=%d kills_in_commit=%d journals_rolled_back=%d in_flight_found_whole=%d "
                "commit_ms=%.0f users=%d values=%d\n",
                kills, commits, mid_commit, rolled_back, in_flight_found, commit_time.count(), kMostUsers,
                kMostUsers * kKeys * kValues);
}

}  // namespace
