// Initialize and Commit of a whole context through the SQLite data-source plug-in, each timed
// by itself: the components are made, filled and destroyed off the clock.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/figure_table.h"
#include "bench/plan.h"
#include "bench/plugin_commits.h"
#include "bench/profiles.h"

namespace bench {
namespace {

using Component = VizAru::IUserProfileComponent;

void initialize_figure(int users, const Plan& plan)
{
    Figure figure{figure_id("sqlite_source", "initialize", users), "SQLite plug-in: Initialize, whole context", users,
                  Measure::time_per_op, figure_id("raw_sqlite", "read_into_maps", users),
                  users == plan.main_users ? "<= 1.2" : ""};
    add_figure(figure, [users](benchmark::State& state) {
        if (skipped_without_plugin(state)) return;
        const std::string* database = full_database(users);
        if (database == nullptr) {
            state.SkipWithError("the plug-in could not write the context");
            return;
        }
        for (auto _ : state) {
            auto component = create_component();
            use_sqlite_source(*database);
            const cf::unique_string context = framework_string(kPlantContext);
            const auto start = std::chrono::steady_clock::now();
            const CFRESULT initialized = component->Initialize(context.get());
            state.SetIterationTime(seconds_since(start));
            if (initialized != RESULT_OK) {
                state.SkipWithError("Initialize failed");
                break;
            }
        }
    })->UseManualTime();
}

void full_commit_figure(int users, const Plan& plan)
{
    Figure figure{figure_id("sqlite_source", "commit_whole", users), "SQLite plug-in: Commit, whole context (new file)",
                  users, Measure::time_per_op, figure_id("raw_sqlite", "bulk_insert", users),
                  users == plan.main_users ? "<= 1.5" : ""};
    add_figure(figure, [users](benchmark::State& state) {
        if (skipped_without_plugin(state)) return;
        time_whole_commits(state, users, "plugin_commit");
    })->UseManualTime();
}

// The pages of a database file, as SQLite lays them out: the page size is in its header.
std::vector<std::string> pages_of(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 100) return {};
    const unsigned stated = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    const std::size_t page = stated == 1 ? 65536 : stated;
    std::vector<std::string> pages;
    for (std::size_t at = 0; page > 0 && at < bytes.size(); at += page) pages.push_back(bytes.substr(at, page));
    return pages;
}

// How many pages of `after` differ from `before` (pages added count as written).
double pages_written(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    std::size_t written = 0;
    for (std::size_t i = 0; i < after.size(); ++i)
        if (i >= before.size() || before[i] != after[i]) ++written;
    return static_cast<double>(written);
}

void one_change_figure(int users, const Plan& plan)
{
    Figure figure{figure_id("sqlite_source", "commit_one_change", users), "SQLite plug-in: Commit after one change",
                  users, Measure::time_per_op, figure_id("sqlite_source", "commit_whole", users),
                  users == plan.main_users ? "<= 0.05" : ""};
    add_figure(figure, [users](benchmark::State& state) {
        if (skipped_without_plugin(state)) return;
        const std::string path = copy_of_full_database(users, "plugin_changed");
        auto component = !path.empty() ? component_on(path) : cf::com_ptr<Component>();
        if (!component) {
            state.SkipWithError("no database holding the context");
            return;
        }
        // The first Commit's pages are compared with the file before it, off the clock: a
        // Commit that writes only the changed rows rewrites a handful of the file's pages.
        std::vector<std::string> before = pages_of(path);
        state.counters["file_pages"] = static_cast<double>(before.size());
        time_commits_after_one_change(state, users, *component, [&](std::size_t i) {
            if (i != 0) return;
            state.counters["pages_written"] = pages_written(before, pages_of(path));
            before.clear();
        });
        component.reset();
        remove_database(path);
    })->UseManualTime();
}

}  // namespace

void add_sqlite_source_figures(const Plan& plan)
{
    for (const int users : plan.sizes) {
        initialize_figure(users, plan);
        full_commit_figure(users, plan);
        one_change_figure(users, plan);
    }
    add_source_sync_figures(plan);
}

}  // namespace bench
