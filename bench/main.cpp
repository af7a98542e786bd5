// userprofile_bench: the component's figures beside their anchors, then one table of them all.
//   userprofile_bench            every figure on 100, 10,000 and 100,000 users, three times (the
//                                figures of one call nine times) in one random order, each
//                                figure's median in the table
//   userprofile_bench --quick    every figure once, briefly, on 100 users (shows that it works)
//   --users=100,10000            other profile sizes (the threaded figures use 10,000 if listed)
// Any --benchmark_... option of the library may follow (a filter, repetitions, JSON output).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "bench/figure_table.h"
#include "bench/plan.h"
#include "bench/profiles.h"

namespace {

constexpr int kRepetitions = 3;       // every figure
constexpr int kBriefRepetitions = 9;  // the figures of one call each

// "100,10000": the sizes asked for; empty when the text is not such a list.
std::vector<int> sizes_in(const char* text)
{
    std::vector<int> sizes;
    const char* at = text;
    while (*at != '\0') {
        char* end = nullptr;
        const long users = std::strtol(at, &end, 10);
        if (end == at || users < 1 || users > 10000000 || (*end != ',' && *end != '\0')) return {};
        sizes.push_back(static_cast<int>(users));
        at = *end == ',' ? end + 1 : end;
    }
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

bench::Plan plan_for(bool quick, std::vector<int> sizes)
{
    bench::Plan plan;
    plan.quick = quick;
    if (sizes.empty()) sizes = quick ? std::vector<int>{100} : std::vector<int>{100, 10000, 100000};
    plan.sizes = sizes;
    plan.main_users = std::find(sizes.begin(), sizes.end(), 10000) != sizes.end() ? 10000 : sizes.front();
    if (quick) plan.commit_sizes = {100, 500};
    plan.threads = {1, 4, 8};
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    if (cores > 1 && cores < 8) plan.threads.push_back(cores);
    // Fifteen readers where the machine has the processors for them (and for the writer beside).
    if (cores >= 15) plan.threads.push_back(15);
    std::sort(plan.threads.begin(), plan.threads.end());
    plan.threads.erase(std::unique(plan.threads.begin(), plan.threads.end()), plan.threads.end());
    return plan;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> arguments;
    bool quick = false;
    bool min_time_given = false;
    bool repetitions_given = false;
    std::vector<int> sizes;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
            continue;
        }
        if (i > 0 && std::strncmp(argv[i], "--users=", 8) == 0) {
            sizes = sizes_in(argv[i] + 8);
            if (sizes.empty()) {
                std::cerr << "--users= takes a list of user counts, such as --users=100,10000\n";
                return 2;
            }
            continue;
        }
        if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) min_time_given = true;
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitions_given = true;
        arguments.push_back(argv[i]);
    }
    std::string brief_min_time = "--benchmark_min_time=0.001";
    if (quick && !min_time_given) arguments.push_back(brief_min_time.data());
    // A full run repeats every figure in a random order of all figures' repetitions, and the
    // table takes each one's median: a figure and its anchor then meet the same load of a
    // shared machine, so that their ratio holds where their times do not.
    std::string repetitions = "--benchmark_repetitions=" + std::to_string(kRepetitions);
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    if (!quick && !repetitions_given) {
        arguments.push_back(repetitions.data());
        arguments.push_back(interleaving.data());
        bench::set_brief_repetitions(kBriefRepetitions);
    }

    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;

    const bench::Plan plan = plan_for(quick, sizes);
    bench::add_memory_figures(plan);
    bench::add_floor_figures(plan);
    bench::add_sqlite_figures(plan);
    bench::add_component_figures(plan);
    bench::add_sqlite_source_figures(plan);
#ifdef CF_BENCH_POSTGRES
    bench::add_postgres_figures(plan);
#endif
    bench::add_commit_figures(plan);

    bench::FigureTable table;
    benchmark::RunSpecifiedBenchmarks(&table);
    table.print(std::cout);
    const std::vector<std::string> failed = table.failed();
    for (const std::string& id : failed) std::cerr << "failed: " << id << '\n';

    bench::release_profiles();
    bench::remove_scratch();
    benchmark::Shutdown();
    return failed.empty() ? 0 : 1;
}
