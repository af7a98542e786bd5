// The floor: the same operations on a nested standard map under pre-lowered names, without a
// lock or framework types, each value copied in or out.
#include <map>
#include <memory>
#include <mutex>

#include "bench/batched_changes.h"
#include "bench/figure_table.h"
#include "bench/floor_map.h"
#include "bench/plan.h"
#include "bench/profiles.h"

namespace bench {
namespace {

// The two floor maps of one user count: one built from the plant profile, which the change figures
// alter and restore, and one from the single profile, which the one-value reads use.
struct Floors {
    FloorUsers plant;
    FloorUsers single;
};

// Builds the maps for a user count on the first call and keeps them until the process ends. Every
// figure of that size shares them, so a figure that changes one must put it back.
Floors& floors_for(int users)
{
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<Floors>> floors;
    const Profiles& p = profiles_for(users);
    std::lock_guard<std::mutex> guard(mutex);
    auto& slot = floors[users];
    // Building under the lock means that threads of one figure arriving together wait for a single
    // build instead of each making their own.
    if (!slot) slot = std::make_unique<Floors>(Floors{floor_of(p.plant), floor_of(p.single)});
    // The reference outlives the lock because the maps sit behind a unique_ptr that is not
    // replaced once set. The mutex guards this table only, not the contents of the maps.
    return *slot;
}

// Uses find rather than operator[], so that a miss gives null instead of inserting an empty entry.
// The pointer stays good until that key is erased, since std::map does not move its nodes.
FloorValues* values_at(FloorUsers& users, const Lookup& lookup)
{
    const auto user = users.find(lookup.user_lower);
    if (user == users.end()) return nullptr;
    const auto key = user->second.find(lookup.key_lower);
    return key != user->second.end() ? &key->second : nullptr;
}

// Each iteration: `read` of the next lookup, from lookup `first` on; a false answer (nothing
// found) stops the figure.
template <class Read>
void time_reads(benchmark::State& state, const Profiles& p, std::size_t first, Read read)
{
    // `first` must be a valid index, because the first read uses it before any wrap-around.
    std::size_t i = first;
    for (auto _ : state) {
        if (!read(p.lookups[i])) {
            // SkipWithError does not leave a range-for loop by itself, hence the break.
            state.SkipWithError("lookup failed");
            break;
        }
        if (++i == p.lookups.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Read of a key of one value: its value copied out.
bool read_one_value(FloorUsers& floor, const Lookup& lookup)
{
    const FloorValues* values = values_at(floor, lookup);
    // An empty set counts as a miss, since its begin() must not be dereferenced.
    if (values == nullptr || values->empty()) return false;
    std::u16string out = *values->begin();
    benchmark::DoNotOptimize(out);
    return true;
}

Figure floor_figure(const std::string& operation, const std::string& label, int users)
{
    return Figure{figure_id("floor", operation, users), label, users, Measure::time_per_op, "", ""};
}

// The bodies run after this function has returned, so they capture `users` by value. They fetch
// the map before the timing loop, which keeps its first build out of the measured time.
void read_figures(int users)
{
    add_figure(floor_figure("read_one_value", "floor: Read, key of one value", users), [users](benchmark::State& state) {
        FloorUsers& floor = floors_for(users).single;
        time_reads(state, profiles_for(users), 0, [&](const Lookup& lookup) { return read_one_value(floor, lookup); });
    })->UseRealTime()->Apply(repeat_brief);

    add_figure(floor_figure("read_two_values", "floor: Read, key of two values", users), [users](benchmark::State& state) {
        FloorUsers& floor = floors_for(users).plant;
        time_reads(state, profiles_for(users), 0, [&](const Lookup& lookup) {
            const FloorValues* values = values_at(floor, lookup);
            if (values == nullptr) return false;
            // The copy's allocation and its release both fall within the iteration, as they would
            // for a caller who takes the values and drops them.
            std::vector<std::u16string> out(values->begin(), values->end());
            benchmark::DoNotOptimize(out);
            return true;
        });
    })->UseRealTime()->Apply(repeat_brief);

    add_figure(floor_figure("read_all", "floor: ReadAll, one user's 20 keys", users), [users](benchmark::State& state) {
        FloorUsers& floor = floors_for(users).plant;
        time_reads(state, profiles_for(users), 0, [&](const Lookup& lookup) {
            const auto user = floor.find(lookup.user_lower);
            if (user == floor.end()) return false;
            // Copies the whole subtree, names included: 20 keys of two values make 20 key nodes
            // and 40 value nodes. Only the user half of the lookup is used.
            FloorKeys out = user->second;
            benchmark::DoNotOptimize(out);
            return true;
        });
    })->UseRealTime()->Apply(repeat_brief);
}

// Each figure gives run_batched a change for lookup i and an undo for lookups `first` to `first +
// count - 1`. The undo must restore the plant map exactly, because the other figures of this size
// read and change the same one.
void change_figures(int users)
{
    add_figure(floor_figure("add", "floor: Add", users), [users](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        FloorUsers& floor = floors_for(users).plant;
        std::vector<std::u16string> fresh;
        // The texts are made before the run, so that a change copies a ready string. Lookup i
        // takes slot i % batch: with a batch of 100, lookup 250 takes slot 50.
        for (std::size_t slot = 0; slot < p.batch; ++slot) fresh.push_back(fresh_value(slot));
        run_batched(
            state, p.lookups.size(), p.batch, [](std::size_t, std::size_t) {},
            [&](std::size_t i) {
                FloorValues* values = values_at(floor, p.lookups[i]);
                // insert reports false when the value is already there, so a value left behind by
                // an earlier batch shows up as a failure.
                return values != nullptr && values->insert(fresh[i % p.batch]).second;
            },
            [&](std::size_t first, std::size_t count) {
                for (std::size_t i = first; i < first + count; ++i) values_at(floor, p.lookups[i])->erase(fresh[i % p.batch]);
            });
    })->UseRealTime()->Apply(repeat_brief);

    add_figure(floor_figure("update", "floor: Update", users), [users](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        FloorUsers& floor = floors_for(users).plant;
        std::vector<std::u16string> fresh;
        for (std::size_t slot = 0; slot < 2 * p.batch; ++slot) fresh.push_back(fresh_value(slot));
        run_batched(
            state, p.lookups.size(), p.batch, [](std::size_t, std::size_t) {},
            [&](std::size_t i) {
                FloorValues* values = values_at(floor, p.lookups[i]);
                if (values == nullptr) return false;
                // Slot 3 takes texts 6 and 7, so 2 * batch texts give each slot a pair of its own.
                const std::size_t slot = i % p.batch;
                *values = FloorValues{fresh[2 * slot], fresh[2 * slot + 1]};
                return true;
            },
            [&](std::size_t first, std::size_t count) {
                for (std::size_t i = first; i < first + count; ++i) {
                    // The profile itself is not changed by the figures, so it serves as the master
                    // copy from which the set is rebuilt.
                    const auto& original = p.key_of(p.lookups[i]).values;
                    *values_at(floor, p.lookups[i]) = FloorValues(original.begin(), original.end());
                }
            });
    })->UseRealTime()->Apply(repeat_brief);

    add_figure(floor_figure("remove", "floor: Remove", users), [users](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        FloorUsers& floor = floors_for(users).plant;
        run_batched(
            state, p.lookups.size(), p.batch, [](std::size_t, std::size_t) {},
            [&](std::size_t i) {
                FloorValues* values = values_at(floor, p.lookups[i]);
                // Erasing by value returns the number removed, so 1 proves that the value was
                // present. The key stays in the map even if its set becomes empty, which lets the
                // undo find it again.
                return values != nullptr && values->erase(p.key_of(p.lookups[i]).values[0]) == 1;
            },
            [&](std::size_t first, std::size_t count) {
                for (std::size_t i = first; i < first + count; ++i)
                    values_at(floor, p.lookups[i])->insert(p.key_of(p.lookups[i]).values[0]);
            });
    })->UseRealTime()->Apply(repeat_brief);

    add_figure(floor_figure("remove_key", "floor: RemoveKey", users), [users](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        FloorUsers& floor = floors_for(users).plant;
        run_batched(
            state, p.lookups.size(), p.batch, [](std::size_t, std::size_t) {},
            [&](std::size_t i) {
                const auto user = floor.find(p.lookups[i].user_lower);
                // Erases the node from the user's map, and all its values with it. The user's
                // entry remains, even without keys.
                return user != floor.end() && user->second.erase(p.lookups[i].key_lower) == 1;
            },
            [&](std::size_t first, std::size_t count) {
                for (std::size_t i = first; i < first + count; ++i) {
                    const auto& original = p.key_of(p.lookups[i]).values;
                    // Here operator[] is wanted: the key is gone, values_at would return null, and
                    // the entry has to be created anew.
                    floor[p.lookups[i].user_lower][p.lookups[i].key_lower] =
                        FloorValues(original.begin(), original.end());
                }
            });
    })->UseRealTime()->Apply(repeat_brief);
}

}  // namespace

// Folds user and key names but leaves the values as they are. Names that differed only in case
// would fall together here, with the later key replacing the earlier, so the profile must keep
// them apart.
FloorUsers floor_of(const GeneratedProfile& profile)
{
    FloorUsers users;
    for (const auto& user : profile.users) {
        FloorKeys& keys = users[lowered(user.name)];
        for (const auto& key : user.keys) keys[lowered(key.name)] = FloorValues(key.values.begin(), key.values.end());
    }
    return users;
}

// The floor's Read on several threads at once: how far reads of one shared map scale on this
// machine when nothing is locked or counted, the yardstick of the component's threaded figures.
void thread_figures(const Plan& plan)
{
    const int users = plan.main_users;
    // The one-thread figure is the anchor of the others and has none itself. The ratio is
    // therefore the speed-up: 4 on eight threads is half of perfect scaling.
    const std::string one_thread = figure_id("floor", "read_one_value_threads_1", users);
    for (const int threads : plan.threads) {
        Figure figure{figure_id("floor", "read_one_value_threads_" + std::to_string(threads), users),
                      "floor: Read, one value, " + std::to_string(threads) + " threads (total)", users,
                      Measure::ops_per_second, threads == 1 ? std::string() : one_thread, ""};
        add_figure(figure, [users](benchmark::State& state) {
            const Profiles& p = profiles_for(users);
            FloorUsers& floor = floors_for(users).single;
            // Spreads the starting points evenly, so that the threads do not walk the same lookups
            // in step. Multiplying before dividing keeps the fractions: 10 lookups on 4 threads
            // start at 0, 2, 5 and 7.
            const std::size_t first = static_cast<std::size_t>(state.thread_index()) * p.lookups.size() /
                                      static_cast<std::size_t>(state.threads());
            // All threads share one map without a lock, which holds only because the read just
            // finds and copies.
            time_reads(state, p, first, [&](const Lookup& lookup) { return read_one_value(floor, lookup); });
        })->Threads(threads)->UseRealTime()->Apply(repeat_brief);
    }
}

// Registers reads and changes for every profile size, but the threaded reads for the main size
// alone.
void add_floor_figures(const Plan& plan)
{
    for (const int users : plan.sizes) {
        read_figures(users);
        change_figures(users);
    }
    thread_figures(plan);
}

}  // namespace bench
