// Initialize and Commit of a whole context through the SQLite data-source plug-in, each timed
// by itself: the components are made, filled and destroyed off the clock.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/figure_table.h"
#include "bench/plan.h"
#include "bench/profiles.h"

namespace bench {
namespace {

using Component = VizAru::IUserProfileComponent;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A new component whose kPlantContext the plug-in loads from `database`; null on failure.
cf::com_ptr<Component> component_on(const std::string& database, CFRESULT* initialized = nullptr)
{
    auto component = create_component();
    if (!component) return component;
    use_sqlite_source(database);
    const CFRESULT result = component->Initialize(framework_string(kPlantContext).get());
    if (initialized != nullptr) *initialized = result;
    if (CF_FAILED(result)) component.reset();
    return component;
}

// A database file holding the whole context, written once per size by the plug-in itself.
const std::string* full_database(int users)
{
    static std::mutex mutex;
    static std::map<int, std::string> written;
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = written.find(users);
    if (found != written.end()) return &found->second;

    const std::string path = scratch_file("plugin_full_" + std::to_string(users) + ".db");
    remove_database(path);
    auto component = component_on(path);
    if (!component || CF_FAILED(add_all(*component, framework_string(kPlantContext).get(), profiles_for(users).plant)) ||
        component->Commit(profiles_for(users).plant_argument.get()) != RESULT_OK)
        return nullptr;
    return &written.emplace(users, path).first->second;
}

bool skipped_without_plugin(benchmark::State& state)
{
    if (sqlite_source_built()) return false;
    state.SkipWithError((std::string(kNotBuilt) + "userprofile_sqlite").c_str());
    return true;
}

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
        const Profiles& p = profiles_for(users);
        const std::string path = scratch_file("plugin_commit_" + std::to_string(users) + ".db");
        for (auto _ : state) {
            remove_database(path);
            auto component = component_on(path);
            if (!component || CF_FAILED(add_all(*component, framework_string(kPlantContext).get(), p.plant))) {
                state.SkipWithError("the context could not be filled");
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            const CFRESULT committed = component->Commit(p.plant_argument.get());
            state.SetIterationTime(seconds_since(start));
            if (committed != RESULT_OK) {
                state.SkipWithError("Commit failed");
                break;
            }
        }
        remove_database(path);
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
        const Profiles& p = profiles_for(users);
        const std::string* full = full_database(users);
        const std::string path = scratch_file("plugin_changed_" + std::to_string(users) + ".db");
        remove_database(path);
        std::error_code copied;
        if (full != nullptr) std::filesystem::copy_file(*full, path, copied);
        auto component = full != nullptr && !copied ? component_on(path) : cf::com_ptr<Component>();
        if (!component) {
            state.SkipWithError("no database holding the context");
            return;
        }
        cf::unique_variant changed;
        std::size_t i = 0;
        // The first Commit's pages are compared with the file before it, off the clock: a
        // Commit that writes only the changed rows rewrites a handful of the file's pages.
        std::vector<std::string> before = pages_of(path);
        state.counters["file_pages"] = static_cast<double>(before.size());
        for (auto _ : state) {
            // One value of one key replaced, off the clock; then the Commit that has to write it.
            const Lookup& lookup = p.lookups[i];
            put_strings(changed, {fresh_value(i), p.key_of(lookup).values[1]});
            if (component->Update(p.plant_argument.get(), p.user_names[i].get(), p.key_names[i].get(),
                                  changed.get()) != RESULT_OK) {
                state.SkipWithError("Update failed");
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            const CFRESULT committed = component->Commit(p.plant_argument.get());
            state.SetIterationTime(seconds_since(start));
            if (committed != RESULT_OK) {
                state.SkipWithError("Commit failed");
                break;
            }
            if (i == 0) {
                state.counters["pages_written"] = pages_written(before, pages_of(path));
                before.clear();
            }
            if (++i == p.lookups.size()) i = 0;
        }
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
