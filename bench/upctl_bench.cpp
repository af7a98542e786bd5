// upctl_bench: what upctl's one-value commands take on a SQLite store of many users, each run a
// new process of the built upctl, as an administrator runs it.
//   upctl_bench              100,000 users of 10 keys of one value each
//   upctl_bench --quick      1,000 users, every figure once (shows that it works)
//   --users=N                another size
//   --source=URI             the store on a server instead of a file (a postgresql:// URI)
// The store is made once by `upctl import`. Figures (each with `peak_kb`, the command's peak
// resident memory, and `users`):
//   read    `upctl read` of one key of a user (target at 100,000 users: 0.1 s and 30 MB)
//   show    `upctl show` of one user
//   set     `upctl set` of one key of a user, committed
//   add     `upctl add` of a value to one key of a user, committed
//   remove  `upctl remove` of the one value of another key, committed (the key stays, empty)
// (each of the changes: target at 100,000 users 0.1 s and 30 MB, the context loaded on touch)
//   watch   one `upctl watch --json` kept running while another station commits one value a
//           round: each iteration's time is from the commit's recorded time to the watch's
//           printed document naming it (target at 100,000 users: 50 ms), `peak_kb` the watch's
//           peak resident memory, start-up included (target: 100 MB), `start_s` the time from
//           its start to its first document, `median_ms` and `max_ms` of the rounds' times
// With CF_TEST_POSTGRES_URI set (plugins/postgres/tests/with_server.sh runs the program with
// its server) the store is made on that server too and the watch row runs there as well.
// Any --benchmark_... option of the library may follow.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/upctl/tests/upctl_process.h"

extern char** environ;

namespace {

struct Store {
    upctl_test::TempFolder folder;
    // The options that name the store: --db FILE, or --source URI.
    std::vector<std::string> where;
    int users = 0;
    std::vector<std::string> on_server;  // --source URI --context NAME, when a server was made too
};
Store* store = nullptr;

std::string upctl_program()
{
    static const int anchor = 0;
    return cf::platform::module_folder(&anchor) + "/upctl";
}

// Starts upctl with `args`, output dropped; 0 when it could not be started.
pid_t spawn(const std::vector<std::string>& args)
{
    const std::string program = upctl_program();
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : 0;
}

// Waits for a started upctl: whether it succeeded, and its peak resident memory (KB).
bool finished(pid_t child, long* peak_kb)
{
    int status = 0;
    rusage used{};
    if (child <= 0 || wait4(child, &status, 0, &used) != child) return false;
    *peak_kb = used.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs upctl with `args`, output dropped; its exit status and peak resident memory (KB).
bool run(const std::vector<std::string>& args, long* peak_kb)
{
    return finished(spawn(args), peak_kb);
}

bool make_store(Store& out, int users, const std::string& source)
{
    out.where = source.empty() ? std::vector<std::string>{"--db", out.folder.file("profiles.db")}
                               : std::vector<std::string>{"--source", source};
    const std::string file = out.folder.file("users.json");
    // Written as it is made: the peak memory of a command counts the pages it shares with this
    // process when it starts, which must stay few.
    {
        std::ofstream json(file, std::ios::binary);
        json << "{\"context\": \"Default\", \"users\": {";
        for (int u = 0; u < users; ++u) {
            json << (u == 0 ? "\"" : ", \"") << "user" << 100000 + u << "\": {";
            for (int k = 0; k < 10; ++k)
                json << (k == 0 ? "\"key" : ", \"key") << k << "\": [\"value" << u << "-" << k << "\"]";
            json << "}";
        }
        json << "}}";
        if (!json) return false;
    }
    long peak = 0;
    std::vector<std::string> import = out.where;
    import.insert(import.end(), {"import", file, "--replace"});
    if (!run(import, &peak)) {
        std::cerr << "the store could not be made\n";
        return false;
    }
    out.users = users;
    // A context of the run's own on the server, so that runs do not meet.
    if (const char* uri = std::getenv("CF_TEST_POSTGRES_URI"); uri != nullptr && *uri != '\0') {
        const std::vector<std::string> on_server = {"--source", uri, "--context",
                                                    "bench" + std::to_string(::getpid())};
        std::vector<std::string> args = on_server;
        args.insert(args.end(), {"import", "--into", file});
        if (!run(args, &peak)) {
            std::cerr << "the store on the server could not be made\n";
            return false;
        }
        out.on_server = on_server;
    }
    return true;
}

void command(benchmark::State& state, const char* verb)
{
    long peak = 0;
    long most = 0;
    int serial = 0;
    for (auto _ : state) {
        const int index = (serial * 7919) % store->users;
        const std::string user = "user" + std::to_string(100000 + index);
        std::vector<std::string> args = store->where;
        args.insert(args.end(), {verb, user});
        if (std::strcmp(verb, "show") != 0) args.push_back("key3");
        if (std::strcmp(verb, "set") == 0 || std::strcmp(verb, "add") == 0)
            args.push_back("changed" + std::to_string(serial));
        // A value the store was made with, of a key that set and add leave alone; each user once
        // over every run, as a value removed is not there again.
        if (std::strcmp(verb, "remove") == 0) {
            static int removed = 0;
            if (removed >= store->users) {
                state.SkipWithError("more iterations than users");
                return;
            }
            const int other = (removed++ * 7919) % store->users;
            args = store->where;
            args.insert(args.end(), {verb, "user" + std::to_string(100000 + other), "key5",
                                     "value" + std::to_string(other) + "-5"});
        }
        ++serial;
        if (!run(args, &peak)) {
            state.SkipWithError("upctl failed");
            return;
        }
        most = std::max(most, peak);
    }
    state.counters["peak_kb"] = static_cast<double>(most);
    state.counters["users"] = store->users;
}

// A running `upctl watch --json`, its standard output on a pipe.
class Watch {
public:
    explicit Watch(const std::vector<std::string>& store_args)
    {
        const std::string program = upctl_program();
        std::vector<std::string> words{program};
        words.insert(words.end(), store_args.begin(), store_args.end());
        words.insert(words.end(), {"watch", "--json"});
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        out_ = pipe_ends[0];
    }
    ~Watch()
    {
        (void)end();
        if (out_ >= 0) ::close(out_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool started() const noexcept { return pid_ > 0 && out_ >= 0; }

    // The next whole document within `timeout_ms`, and when it was read; false when none came.
    bool next(int timeout_ms, std::string& document, std::chrono::system_clock::time_point& read_at)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (const std::size_t end = text_.find("\n}\n"); end != std::string::npos) {
                document = text_.substr(0, end + 3);
                text_.erase(0, end + 3);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char block[1 << 16];
            const ssize_t got = ::read(out_, block, sizeof block);
            if (got <= 0) return false;
            read_at = std::chrono::system_clock::now();
            text_.append(block, static_cast<std::size_t>(got));
        }
    }

    // Stops the watch; its peak resident memory (KB), 0 when it could not be told.
    long end()
    {
        if (pid_ <= 0) return 0;
        (void)::kill(pid_, SIGTERM);
        int status = 0;
        rusage used{};
        const pid_t ended = wait4(pid_, &status, 0, &used);
        pid_ = 0;
        return ended > 0 ? used.ru_maxrss : 0;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
    std::string text_;
};

// The commit time a watch document names ("time": "2027-01-02T11:45:08.123Z").
bool commit_time_of(const std::string& document, std::chrono::system_clock::time_point& out)
{
    const std::size_t at = document.find("\"time\": \"");
    if (at == std::string::npos) return false;
    std::tm civil{};
    int milliseconds = 0;
    if (std::sscanf(document.c_str() + at + 9, "%d-%d-%dT%d:%d:%d.%dZ", &civil.tm_year, &civil.tm_mon, &civil.tm_mday,
                    &civil.tm_hour, &civil.tm_min, &civil.tm_sec, &milliseconds) != 7)
        return false;
    civil.tm_year -= 1900;
    civil.tm_mon -= 1;
    out = std::chrono::system_clock::from_time_t(::timegm(&civil)) + std::chrono::milliseconds(milliseconds);
    return true;
}

void watch(benchmark::State& state, bool on_server)
{
    const std::vector<std::string> store_args = on_server ? store->on_server : store->where;
    // The committing station is started and left running while the watch is read: a document
    // is timed as it comes, before that station has ended.
    const auto start_set = [&](int serial) {
        const std::string user = "user" + std::to_string(100000 + (serial * 7919) % store->users);
        std::vector<std::string> args = store_args;
        args.insert(args.end(), {"set", user, "key3", "watched" + std::to_string(serial)});
        return spawn(args);
    };
    const auto set_value = [&](int serial) {
        long peak = 0;
        return finished(start_set(serial), &peak);
    };
    const auto started_at = std::chrono::steady_clock::now();
    Watch watching(store_args);
    if (!watching.started()) {
        state.SkipWithError("upctl watch could not be started");
        return;
    }
    // It prints once it has read what it needs at the start: commits until it does.
    std::string document;
    std::chrono::system_clock::time_point read_at;
    int serial = 0;
    bool ready = false;
    for (int round = 0; !ready && round < 600; ++round) {
        if (!set_value(serial++)) {
            state.SkipWithError("upctl set failed");
            return;
        }
        ready = watching.next(round == 0 ? 1000 : 200, document, read_at);
    }
    if (!ready) {
        state.SkipWithError("the watch printed nothing");
        return;
    }
    const double start_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    // What came late of the warm-up is read away.
    while (watching.next(300, document, read_at)) {
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        const pid_t setting = start_set(serial++);
        const bool printed = setting > 0 && watching.next(60000, document, read_at);
        long peak = 0;
        if (!finished(setting, &peak) || !printed) {
            state.SkipWithError("the watch printed no document for a commit");
            return;
        }
        std::chrono::system_clock::time_point made_at;
        if (!commit_time_of(document, made_at)) {
            state.SkipWithError("a document without its commit time");
            return;
        }
        const double latency = std::chrono::duration<double>(read_at - made_at).count();
        latencies.push_back(latency);
        state.SetIterationTime(latency);
    }
    // A commit's own disk flush comes after its recorded time and counts here: on a busy disk a
    // few rounds take far longer than the rest.
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_ms"] = latencies[latencies.size() / 2] * 1000;
        state.counters["max_ms"] = latencies.back() * 1000;
    }
    state.counters["peak_kb"] = static_cast<double>(watching.end());
    state.counters["start_s"] = start_s;
    state.counters["users"] = store->users;
}

}  // namespace

int main(int argc, char** argv)
{
    int users = 100000;
    bool quick = false;
    std::string source;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
            users = 1000;
        } else if (i > 0 && std::strncmp(argv[i], "--users=", 8) == 0) {
            users = std::atoi(argv[i] + 8);
        } else if (i > 0 && std::strncmp(argv[i], "--source=", 9) == 0) {
            source = argv[i] + 9;
        } else {
            arguments.push_back(argv[i]);
        }
    }
    std::string brief = "--benchmark_min_time=1x";
    if (quick) arguments.push_back(brief.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    Store made;
    if (users < 1 || !make_store(made, users, source)) return 1;
    store = &made;
    for (const char* verb : {"read", "show", "set", "add", "remove"})
        benchmark::RegisterBenchmark((std::string("upctl ") + verb).c_str(), command, verb)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("upctl watch", watch, false)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
    if (!made.on_server.empty())
        benchmark::RegisterBenchmark("upctl watch (PostgreSQL)", watch, true)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(20);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    store = nullptr;
    return 0;
}
