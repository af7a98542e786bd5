// Bytes of heap per stored value: the growth of the process's heap while a whole context is
// built, divided by the number of values it holds.
#include <malloc.h>
#include <sqlite3.h>

#include <functional>

#include "bench/bench_host.h"
#include "bench/figure_table.h"
#include "bench/floor_map.h"
#include "bench/plan.h"
#include "bench/profiles.h"
#include "bench/sqlite_handles.h"

namespace bench {
namespace {

// Bytes handed out by malloc, whether from its arenas or mapped on their own.
double heap_in_use()
{
    // The mallinfo2 fields are size_t, so a heap of several gigabytes is reported without
    // wrapping, which the int fields of mallinfo could not do. Both fields are needed: a block
    // large enough to be mapped on its own is in hblkhd and not in uordblks.
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

// Times nothing: runs `build` once and reports the heap it kept, per value of the profile.
void measure_growth(benchmark::State& state, const GeneratedProfile& profile, const std::function<bool()>& prepare,
                    const std::function<bool()>& build, const std::function<void()>& release)
{
    for (auto _ : state) {
        if (!prepare()) {
            state.SkipWithError("the measurement could not be prepared");
            return;
        }
        // Read after prepare, so whatever prepare allocated is already in the baseline and only
        // what build still holds is charged.
        const double before = heap_in_use();
        if (!build()) {
            state.SkipWithError("building the context failed");
            return;
        }
        const double after = heap_in_use();
        // Memory that build freed again has dropped out of the difference. With the default shape,
        // 10000 users * 20 keys * 2 values are 400,000 values, so a growth of 40,000,000 bytes
        // reports 100. The counter's name must stay the one that Measure::bytes_per_value reads.
        state.counters["bytes_per_value"] = (after - before) / static_cast<double>(profile.shape.values());
        release();
    }
}

void component_memory(int users, const Plan& plan)
{
    Figure figure{figure_id("memory", "component", users), "Memory: component, Initialize (scripted)", users,
                  Measure::bytes_per_value, figure_id("memory", "floor", users),
                  users == plan.main_users ? "<= 100 B/value" : ""};
    add_figure(figure, [users](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        // Declared outside the lambdas, which capture it by reference, so the component outlives
        // build and is still alive at the second heap reading.
        cf::com_ptr<VizAru::IUserProfileComponent> component;
        scripted::Control& control = scripted_control();
        const cf::unique_string context = framework_string(kPlantContext);
        measure_growth(
            state, p.plant,
            [&] {
                component = create_component();
                use_scripted_source();
                // A first context pays what is made once (the plug-in's module, the foundation's tables).
                {
                    // The inner braces release the mutex before Initialize, so it is not held
                    // across the call into the component.
                    std::lock_guard<std::mutex> guard(control.mutex);
                    control.script.load_shape = scripted::LoadShape::tree;
                    control.script.load_tree = {{u"Warm", {{u"Key", {u"Value"}}}}};
                }
                if (!component || component->Initialize(framework_string(u"BenchWarm").get()) != RESULT_OK) return false;
                std::lock_guard<std::mutex> guard(control.mutex);
                // The script's own copy of the tree is allocated here, before the baseline, so it
                // does not count as the component's memory.
                control.script.load_tree = p.plant.tree();
                // Room for four more entries is taken now, so that recording a few calls during
                // build does not reallocate the list inside the measured span.
                control.calls.reserve(control.calls.size() + 4);
                return true;
            },
            [&] { return component->Initialize(context.get()) == RESULT_OK; },
            [&] {
                control.reset();
                component.reset();
            });
    })->Iterations(1);
}

// The anchor of the other two memory figures: its own anchor is empty, and its id must match the
// one they name.
void floor_memory(int users)
{
    add_figure(Figure{figure_id("memory", "floor", users), "Memory: floor, nested std::map", users,
                      Measure::bytes_per_value, "", ""},
               [users](benchmark::State& state) {
                   const Profiles& p = profiles_for(users);
                   FloorUsers floor;
                   measure_growth(
                       state, p.plant, [] { return true; },
                       [&] {
                           floor = floor_of(p.plant);
                           return true;
                       },
                       [&] { floor.clear(); });
               })
        ->Iterations(1);
}

void sqlite_memory(int users)
{
    add_figure(Figure{figure_id("memory", "sqlite_table", users), "Memory: SQLite in-memory table", users,
                      Measure::bytes_per_value, figure_id("memory", "floor", users), ""},
               [users](benchmark::State& state) {
                   const Profiles& p = profiles_for(users);
                   SqliteDatabase database;
                   measure_growth(
                       state, p.plant, [] { return true; },
                       [&] {
                           // Opening happens inside build, so the connection's fixed cost is
                           // charged too. It weighs most on small profiles: 400,000 bytes would
                           // add 100 per value over 4,000 values, but 0.1 over 4,000,000.
                           database = open_database(":memory:");
                           return database && fill_profile_table(database.get(), kPlantContext, p.plant);
                       },
                       [&] { database.reset(); });
               })
        ->Iterations(1);
}

}  // namespace

void add_memory_figures(const Plan& plan)
{
    for (const int users : plan.sizes) {
        component_memory(users, plan);
        floor_memory(users);
        sqlite_memory(users);
    }
}

}  // namespace bench
