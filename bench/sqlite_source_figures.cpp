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
#include "bench/sqlite_handles.h"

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

// The readable view of one long value, read with SQLite's own library as an administrator's
// tool reads it: the view decodes in time proportional to the value's length.
void readable_view_figure(int units)
{
    Figure figure{figure_id("sqlite_source", "view_of_one_value_units", units),
                  "SQLite file: the readable view of one value of N units (N in the users column)", units,
                  Measure::time_per_op, "", units >= (1 << 20) ? "< 1 s" : ""};
    add_figure(figure, [units](benchmark::State& state) {
        if (skipped_without_plugin(state)) return;
        const std::string path = scratch_file("view_" + std::to_string(units) + ".db");
        remove_database(path);
        {
            auto component = create_component();
            use_sqlite_source(path);
            const cf::unique_string context = framework_string(kPlantContext);
            cf::unique_variant value;
            // Letters with a pair now and then, as a long note or a stored document would hold.
            std::u16string text;
            for (int i = 0; i < units; ++i) text += i % 1000 == 999 ? u'\xE9' : static_cast<char16_t>(u'a' + i % 26);
            put_string(value, text);
            if (component->Initialize(context.get()) != RESULT_OK ||
                component->Add(context.get(), framework_string(u"alice").get(), framework_string(u"note").get(),
                               value.get()) != RESULT_OK ||
                component->Commit(context.get()) != RESULT_OK) {
                state.SkipWithError("the plug-in could not write the value");
                return;
            }
        }
        SqliteDatabase db = open_database(path);
        SqliteStatement read = db ? prepare(db.get(), "SELECT length(value) FROM profiles") : SqliteStatement();
        if (!read) {
            state.SkipWithError("the view could not be read");
            return;
        }
        for (auto _ : state) {
            if (sqlite3_step(read.get()) != SQLITE_ROW || sqlite3_column_int(read.get(), 0) != units) {
                state.SkipWithError("the view did not show the value");
                break;
            }
            (void)sqlite3_reset(read.get());
        }
        read.reset();
        db.reset();
        remove_database(path);
    })->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

void add_sqlite_source_figures(const Plan& plan)
{
    for (const int users : plan.sizes) {
        initialize_figure(users, plan);
        full_commit_figure(users, plan);
        one_change_figure(users, plan);
    }
    for (const int units : {1 << 16, 1 << 20}) readable_view_figure(units);
    add_source_sync_figures(plan);
}

}  // namespace bench
