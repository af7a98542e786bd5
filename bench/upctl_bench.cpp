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
// Any --benchmark_... option of the library may follow.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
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
};
Store* store = nullptr;

// Runs upctl with `args`, output dropped; its exit status and peak resident memory (KB).
bool run(const std::vector<std::string>& args, long* peak_kb)
{
    static const int anchor = 0;
    const std::string program = cf::platform::module_folder(&anchor) + "/upctl";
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
    if (spawned != 0) return false;
    int status = 0;
    rusage used{};
    if (wait4(child, &status, 0, &used) != child) return false;
    *peak_kb = used.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    store = nullptr;
    return 0;
}
