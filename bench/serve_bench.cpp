// upctl_serve_bench: what `upctl serve` takes to answer a page, on a SQLite store of many users.
//   upctl_serve_bench              100,000 users of 5 keys of 2 values each
//   upctl_serve_bench --quick      1,000 users, every figure once (shows that it works)
//   --users=N                      another size
// The store is made once by `upctl import`, then one server serves every figure. Figures:
//   first screen    every request a browser makes to show the page's first screen on a fresh
//                   connection: the page, its script and style, the session, the contexts and
//                   the first 50 users (target: 200 ms at 100,000 users)
//   search          the users list for a part of a name that few users hold (a scan of all)
//   profile         one user's whole profile
// Any --benchmark_... option of the library may follow.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "tools/upctl/tests/serve_process.h"

namespace {

using upctl_test::Args;

struct Served {
    upctl_test::TempFolder folder;
    std::unique_ptr<upctl_test::RunningServer> server;
    httplib::Headers session;
    double start_ms = 0;
    int users = 0;
};

Served* served = nullptr;

bool make_store(Served& out, int users)
{
    const std::string db = out.folder.file("profiles.db"), file = out.folder.file("users.json");
    std::string json = "{\"context\": \"Plant1\", \"users\": {";
    for (int u = 0; u < users; ++u) {
        json += (u == 0 ? "\"" : ", \"") + std::string("user") + std::to_string(100000 + u) + "\": {";
        for (int k = 0; k < 5; ++k)
            json += (k == 0 ? "\"key" : ", \"key") + std::to_string(k) + "\": [\"value" + std::to_string(u % 97) +
                    "\", \"other" + std::to_string(k) + "\"]";
        json += "}";
    }
    json += "}}";
    upctl_test::write_file(file, json);
    const upctl_test::Finished imported = upctl_test::run_upctl({"--db", db, "import", file});
    if (imported.status != 0) {
        std::cerr << "the store could not be made: " << imported.err;
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    out.server = std::make_unique<upctl_test::RunningServer>(Args{"--db", db, "--context", "Plant1"},
                                                             Args{"--listen", "127.0.0.1:0"}, out.folder.path().string());
    if (!out.server->started()) {
        std::cerr << out.server->started().message() << '\n';
        return false;
    }
    out.start_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    httplib::Client client("127.0.0.1", out.server->port());
    const auto login = client.Get("/?token=" + out.server->token());
    if (!login || login->status != 303) return false;
    const std::string cookie = login->get_header_value("Set-Cookie");
    out.session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    out.users = users;
    return true;
}

bool fetch(httplib::Client& client, const std::string& path, benchmark::State& state)
{
    const auto answer = client.Get(path, served->session);
    if (answer && answer->status == 200) return true;
    state.SkipWithError(("no answer to " + path).c_str());
    return false;
}

void first_screen(benchmark::State& state)
{
    for (auto _ : state) {
        httplib::Client client("127.0.0.1", served->server->port());
        for (const char* path : {"/", "/app.js", "/app.css", "/api/session", "/api/contexts",
                                 "/api/users?context=Plant1&q=&offset=0&limit=50"})
            if (!fetch(client, path, state)) return;
    }
    state.counters["users"] = served->users;
    state.counters["server_start_ms"] = served->start_ms;
    state.SetLabel("target <= 200 ms at 100000 users");
}

void search(benchmark::State& state)
{
    httplib::Client client("127.0.0.1", served->server->port());
    for (auto _ : state)
        if (!fetch(client, "/api/users?context=Plant1&q=USER1000&offset=0&limit=50", state)) return;
    state.counters["users"] = served->users;
}

void profile(benchmark::State& state)
{
    httplib::Client client("127.0.0.1", served->server->port());
    for (auto _ : state)
        if (!fetch(client, "/api/user?context=Plant1&user=USER100042", state)) return;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> arguments;
    bool quick = false;
    int users = 100000;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
            users = 1000;
            continue;
        }
        if (i > 0 && std::strncmp(argv[i], "--users=", 8) == 0) {
            users = std::atoi(argv[i] + 8);
            if (users < 1) {
                std::cerr << "--users= takes a number of users\n";
                return 2;
            }
            continue;
        }
        arguments.push_back(argv[i]);
    }
    std::string brief = "--benchmark_min_time=0.001";
    if (quick) arguments.push_back(brief.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;

    Served store;
    if (!make_store(store, users)) return 1;
    served = &store;
    benchmark::RegisterBenchmark("serve/first screen", first_screen)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("serve/search, a part of a name", search)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("serve/profile of one user", profile)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    served = nullptr;
    return 0;
}
