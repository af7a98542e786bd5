// The component through its interface, with names in random letter case, as a host calls it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/batched_changes.h"
#include "bench/bench_host.h"
#include "bench/figure_table.h"
#include "bench/plan.h"
#include "bench/profiles.h"

namespace bench {
namespace {

using Component = VizAru::IUserProfileComponent;

// Variants made before the clock starts, one per slot of a batch.
class VariantSlots {
public:
    // The array is sized once and never grows, so pointers handed out by operator[] stay good for
    // as long as the slots live.
    explicit VariantSlots(std::size_t count) : slots_(std::make_unique<cf::unique_variant[]>(count)) {}
    // The raw pointer is what the component's calls take; at() gives the owning holder instead,
    // which put_string and put_strings need in order to clear and refill it.
    CfVariant* operator[](std::size_t slot) { return slots_[slot].get(); }
    cf::unique_variant& at(std::size_t slot) { return slots_[slot]; }

private:
    std::unique_ptr<cf::unique_variant[]> slots_;
};

// The anchor is the figure of the same operation and size under "floor", so the operation text
// must match the one used there or the comparison has nothing to refer to.
Figure component_figure(const std::string& operation, const std::string& label, int users, const char* target = "")
{
    return Figure{figure_id("component", operation, users), label, users, Measure::time_per_op,
                  figure_id("floor", operation, users), target};
}

void read_figure(const std::string& operation, const std::string& label, int users, bool single, const char* target)
{
    // The lambda copies users and single, so it does not depend on this call's locals when the
    // benchmark runs later.
    add_figure(component_figure(operation, label, users, target), [users, single](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        Component& component = loaded_component(users);
        // The same users and keys are read either way; only the context differs, and with it
        // whether a key holds one value or two.
        CFSTR context = single ? p.single_argument.get() : p.plant_argument.get();
        cf::unique_variant value;
        std::size_t i = 0;
        for (auto _ : state) {
            if (component.Read(context, p.user_names[i].get(), p.key_names[i].get(), value.get()) != RESULT_OK) {
                state.SkipWithError("Read failed");
                break;
            }
            (void)value.clear();
            // Walks the lookups in a ring by comparing instead of dividing, which keeps the loop's
            // own cost small. The clear above is inside the timed loop too, so freeing the
            // returned value is part of the figure. The lookups must not be empty.
            if (++i == p.lookups.size()) i = 0;
        }
        state.SetItemsProcessed(state.iterations());
    })->UseRealTime()->Apply(repeat_brief);
}

// Four figures, each pairing a timed change with its inverse off the clock: Add with Remove,
// Update with an Update back, Remove with Add, and RemoveKey with an Add of both values. They work
// on the component that loaded_component gives for this size, so a change to one side of a pair
// needs the matching change to the other, or the profile drifts from what later iterations expect.
void change_figures(int users)
{
    add_figure(component_figure("add", "Add, a new value to an existing key", users), [users](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        Component& c = loaded_component(users);
        CFSTR context = p.plant_argument.get();
        VariantSlots fresh(p.batch);
        // Filled once for the whole run: restore takes these values out of the profile again, so
        // the next batch can add the same ones to its own keys.
        for (std::size_t slot = 0; slot < p.batch; ++slot) put_string(fresh.at(slot), fresh_value(slot));
        run_batched(
            state, p.lookups.size(), p.batch, [](std::size_t, std::size_t) {},
            [&](std::size_t i) {
                // A batch starts at a multiple of its size, so i % p.batch is the position within
                // it. With batches of 100, lookup 250 belongs to the batch starting at 200 and
                // uses slot 50.
                return c.Add(context, p.user_names[i].get(), p.key_names[i].get(), fresh[i % p.batch]) == RESULT_OK;
            },
            [&](std::size_t first, std::size_t count) {
                // Removes just the value that was added, leaving the key's own values alone. After
                // a failed change, count covers only those that succeeded: a failure at lookup 203
                // in a batch starting at 200 gives a count of 3, and 200 to 202 are undone.
                for (std::size_t i = first; i < first + count; ++i)
                    (void)c.Remove(context, p.user_names[i].get(), p.key_names[i].get(), fresh[i % p.batch]);
            });
    })->UseRealTime()->Apply(repeat_brief);

    add_figure(component_figure("update", "Update, a key's two values replaced", users),
               [users](benchmark::State& state) {
                   const Profiles& p = profiles_for(users);
                   Component& c = loaded_component(users);
                   CFSTR context = p.plant_argument.get();
                   VariantSlots fresh(p.batch);
                   // Two numbers per slot keep the slots from sharing any: slot 3 takes fresh
                   // values 6 and 7, slot 4 takes 8 and 9.
                   for (std::size_t slot = 0; slot < p.batch; ++slot)
                       put_strings(fresh.at(slot), {fresh_value(2 * slot), fresh_value(2 * slot + 1)});
                   // One holder serves every restore, since put_strings clears it before each
                   // refill and the clock is not running then.
                   cf::unique_variant original;
                   run_batched(
                       state, p.lookups.size(), p.batch, [](std::size_t, std::size_t) {},
                       [&](std::size_t i) {
                           return c.Update(context, p.user_names[i].get(), p.key_names[i].get(), fresh[i % p.batch]) ==
                                  RESULT_OK;
                       },
                       [&](std::size_t first, std::size_t count) {
                           for (std::size_t i = first; i < first + count; ++i) {
                               // The original texts come from the profile description, not from a
                               // Read before the change, so this works only while the component
                               // still matches that description.
                               put_strings(original, p.key_of(p.lookups[i]).values);
                               (void)c.Update(context, p.user_names[i].get(), p.key_names[i].get(), original.get());
                           }
                       });
               })
        ->UseRealTime()->Apply(repeat_brief);

    add_figure(component_figure("remove", "Remove, one of a key's two values", users), [users](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        Component& c = loaded_component(users);
        CFSTR context = p.plant_argument.get();
        // Left empty here, because the value to remove depends on the lookup, unlike the fresh
        // values above that suit any key. Each batch fills the slots in its prepare step.
        VariantSlots removing(p.batch);
        run_batched(
            state, p.lookups.size(), p.batch,
            [&](std::size_t first, std::size_t count) {
                // Runs before the timed loop for the first batch and with the clock stopped for
                // later ones. It overwrites the slots that restore has just read, so restoring the
                // old batch must come before preparing the next.
                for (std::size_t i = first; i < first + count; ++i)
                    put_string(removing.at(i % p.batch), p.key_of(p.lookups[i]).values[0]);
            },
            [&](std::size_t i) {
                // Takes away the first of the key's values; the second stays, so the key itself is
                // still there when restore adds the first one back.
                return c.Remove(context, p.user_names[i].get(), p.key_names[i].get(), removing[i % p.batch]) ==
                       RESULT_OK;
            },
            [&](std::size_t first, std::size_t count) {
                // The slots still hold the removed values, as prepare for the next batch has not
                // run yet.
                for (std::size_t i = first; i < first + count; ++i)
                    (void)c.Add(context, p.user_names[i].get(), p.key_names[i].get(), removing[i % p.batch]);
            });
    })->UseRealTime()->Apply(repeat_brief);

    add_figure(component_figure("remove_key", "RemoveKey, a key of two values", users),
               [users](benchmark::State& state) {
                   const Profiles& p = profiles_for(users);
                   Component& c = loaded_component(users);
                   CFSTR context = p.plant_argument.get();
                   cf::unique_variant original;
                   run_batched(
                       state, p.lookups.size(), p.batch, [](std::size_t, std::size_t) {},
                       [&](std::size_t i) {
                           // Needs no variant, only the names, so there is nothing to prepare for
                           // a batch.
                           return c.RemoveKey(context, p.user_names[i].get(), p.key_names[i].get()) == RESULT_OK;
                       },
                       [&](std::size_t first, std::size_t count) {
                           for (std::size_t i = first; i < first + count; ++i) {
                               // The key is gone by now, so this Add has to create it again, with
                               // both of its values in one call.
                               put_strings(original, p.key_of(p.lookups[i]).values);
                               (void)c.Add(context, p.user_names[i].get(), p.key_names[i].get(), original.get());
                           }
                       });
               })
        ->UseRealTime()->Apply(repeat_brief);
}

void read_all_figure(int users)
{
    add_figure(component_figure("read_all", "ReadAll, one user's 20 keys", users),
               [users](benchmark::State& state) {
                   const Profiles& p = profiles_for(users);
                   Component& component = loaded_component(users);
                   cf::unique_variant profile;
                   std::size_t i = 0;
                   for (auto _ : state) {
                       // One call returns the user's whole profile in a single variant. Clearing
                       // it happens on the clock as well, so the figure includes releasing
                       // everything that the call handed out.
                       if (component.ReadAll(p.plant_argument.get(), p.user_names[i].get(), profile.get()) !=
                           RESULT_OK) {
                           state.SkipWithError("ReadAll failed");
                           break;
                       }
                       (void)profile.clear();
                       if (++i == p.lookups.size()) i = 0;
                   }
                   state.SetItemsProcessed(state.iterations());
               })
        ->UseRealTime()->Apply(repeat_brief);
}

// Export: a Commit whose Save does nothing, on a context filled through Add.
void export_figure(int users, const Plan& plan)
{
    // Only the main size carries a target. The anchor is the component's own ReadAll at the same
    // size, not a floor figure as for the other operations.
    const char* target = users == plan.main_users ? ">= 100 (ReadAll that much faster)" : "";
    Figure figure{figure_id("component", "export", users), "Export: Commit, Save does nothing", users,
                  Measure::time_per_op, figure_id("component", "read_all", users), target};
    add_figure(figure, [users](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        // Uses a separate component from the other figures, the one whose source saves nothing, so
        // what is timed is the Commit without any storage work.
        Component& component = exporting_component(users);
        for (auto _ : state) {
            if (component.Commit(p.plant_argument.get()) != RESULT_OK) {
                state.SkipWithError("Commit failed");
                break;
            }
        }
    })->UseRealTime();
}

// Registers the same one-value Read once per thread count, each compared with the single-thread
// figure by total throughput.
void thread_figures(const Plan& plan)
{
    const int users = plan.main_users;
    // Has to be spelled just as the loop below builds it for one thread, since the other thread
    // counts find their anchor by this text.
    const std::string one_thread = figure_id("component", "read_one_value_threads_1", users);
    // Outside one and eight threads the target is half the thread count, cut to three characters:
    // 4 threads give 2.000000, shown as ">= 2.0".
    for (const int threads : plan.threads) {
        // Eight readers should come close to eight times one; fewer keep the older, looser target.
        const std::string target = threads == 1 ? "" : threads == 8 ? ">= 7.0" : ">= " + std::to_string(threads / 2.0).substr(0, 3);
        Figure figure{figure_id("component", "read_one_value_threads_" + std::to_string(threads), users),
                      "Read, one value, " + std::to_string(threads) + " threads (total)", users,
                      Measure::ops_per_second, threads == 1 ? std::string() : one_thread, target};
        // Every benchmark thread runs this body at the same time. They share the component and the
        // profile, while the variant and the position are each thread's own.
        add_figure(figure, [users](benchmark::State& state) {
            const Profiles& p = profiles_for(users);
            Component& component = loaded_component(users);
            cf::unique_variant value;
            // Spreads the starting points evenly so that threads do not read the same keys in
            // step: with 1,000 lookups and 4 threads they begin at 0, 250, 500 and 750.
            std::size_t i = static_cast<std::size_t>(state.thread_index()) * p.lookups.size() /
                            static_cast<std::size_t>(state.threads());
            for (auto _ : state) {
                if (component.Read(p.single_argument.get(), p.user_names[i].get(), p.key_names[i].get(),
                                   value.get()) != RESULT_OK) {
                    state.SkipWithError("Read failed");
                    break;
                }
                (void)value.clear();
                if (++i == p.lookups.size()) i = 0;
            }
            // Each thread reports its own iterations and the library adds them up, which makes the
            // rate the total over all threads.
            state.SetItemsProcessed(state.iterations());
        })->Threads(threads)->UseRealTime()->Apply(repeat_brief);
    }
}

// A writer among as many readers as the run's most threads: each iteration is one Add of a new
// value to a key of the two-value context and the Remove of it again, timed call by call, while
// the readers call Read on the one-value context of the same component (the same lock) without
// pause. The figure is the longest single write call of all iterations: how long a writer can be
// kept out when readers never stop coming.
void writer_among_readers_figure(const Plan& plan)
{
    const int users = plan.main_users;
    // The last entry is taken as the largest, so plan.threads must not be empty and must be in
    // ascending order.
    const int readers = plan.threads.back();
    Figure figure{figure_id("component", "writer_among_readers_" + std::to_string(readers), users),
                  "longest write call among " + std::to_string(readers) + " reader threads", users, Measure::longest_ns,
                  "", ""};
    add_figure(figure, [users, readers](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        Component& c = loaded_component(users);
        std::atomic<bool> stop{false};
        std::atomic<bool> failed{false};
        std::atomic<int> started{0};
        std::atomic<long long> reads{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < readers; ++t) {
            // The readers hold references to this function's locals, so nothing may leave the
            // function before they are joined; that is why the write loop breaks on failure and
            // does not return. The number t is copied, as the loop goes on changing it.
            threads.emplace_back([&, t] {
                cf::unique_variant value;
                std::size_t i = static_cast<std::size_t>(t) * p.lookups.size() / static_cast<std::size_t>(readers);
                // Counted locally and added to the shared total once at the end, so that the
                // readers do not slow each other down over a common counter.
                long long count = 0;
                started.fetch_add(1);
                // Relaxed order is enough, because the flag only says when to stop and publishes
                // no other data.
                while (!stop.load(std::memory_order_relaxed)) {
                    if (c.Read(p.single_argument.get(), p.user_names[i].get(), p.key_names[i].get(), value.get()) !=
                        RESULT_OK)
                        failed.store(true);
                    (void)value.clear();
                    ++count;
                    if (++i == p.lookups.size()) i = 0;
                }
                reads.fetch_add(count);
            });
        }
        while (started.load() < readers) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // every reader is reading by now

        const cf::unique_string written = framework_string(u"written among readers");
        cf::unique_variant value;
        value.get()->vt = CF_VT_STRING;
        // The variant gets a copy of its own to free when it is cleared; the original stays with
        // its holder.
        value.get()->v.str = CfCopyString(written.get());
        long long longest = 0;
        double total_ns = 0;
        long long writes = 0;
        std::size_t i = 0;
        // Times one write call and folds it into the longest, the total and the count, then says
        // whether it succeeded. The clock is read before the result is checked.
        const auto timed = [&](auto&& write) {
            const auto start = std::chrono::steady_clock::now();
            const CFRESULT result = write();
            const long long took =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
            longest = std::max(longest, took);
            total_ns += static_cast<double>(took);
            ++writes;
            return result == RESULT_OK;
        };
        for (auto _ : state) {
            CFSTR user = p.user_names[i].get();
            CFSTR key = p.key_names[i].get();
            const auto start = std::chrono::steady_clock::now();
            const bool added = timed([&] { return c.Add(p.plant_argument.get(), user, key, value.get()); });
            // Skipped when the Add failed, so a value that was never added is not removed. When
            // both succeed, the key is back to its two values before the next iteration.
            const bool removed = added && timed([&] { return c.Remove(p.plant_argument.get(), user, key, value.get()); });
            // The iteration's reported time spans both calls and the bookkeeping between them; the
            // longest single call is kept separately.
            state.SetIterationTime(seconds_since(start));
            if (!removed) {
                state.SkipWithError("Add or Remove failed");
                break;
            }
            if (++i == p.lookups.size()) i = 0;
        }
        // Must come before the joins, since the readers loop until they see it.
        stop.store(true);
        for (std::thread& thread : threads) thread.join();
        // Checked only after the joins, so a failure in a reader's last call is noticed too. A
        // reader that fails keeps reading, which leaves the load on the lock unchanged.
        if (failed.load()) state.SkipWithError("a Read failed");
        state.counters["longest_ns"] = static_cast<double>(longest);
        // Nanoseconds per write turned into microseconds: 4,000 writes taking 20,000,000 ns in all
        // average 5,000 ns, shown as 5. With no writes it is 0 and nothing is divided by zero.
        state.counters["mean_write_us"] = writes > 0 ? total_ns / static_cast<double>(writes) / 1e3 : 0;
        state.counters["writes"] = static_cast<double>(writes);
        // The iteration count is fixed, so a full run of 2,000 makes 4,000 write calls and a quick
        // run of 200 makes 400.
        state.counters["reads"] = static_cast<double>(reads.load());
    })->UseManualTime()->Iterations(plan.quick ? 200 : 2000);
}

// One Add of many values to a new key of an existing user, the values in random order; the key
// goes again off the clock. Adding them one by one into the sorted array costs n² moves, so
// ten times the values would take about a hundred times as long; one sort and merge, about
// thirteen times.
void bulk_add_figure(int users, std::size_t values, const std::string& anchor, const char* target)
{
    // The number of values is part of the id, which keeps the sizes apart and lets a larger one
    // name a smaller one as its anchor.
    const std::string operation = "add_many_values_" + std::to_string(values);
    Figure figure{figure_id("component", operation, users), "Add, one call of " + std::to_string(values) + " values",
                  users, Measure::time_per_op, anchor, target};
    add_figure(figure, [users, values](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        Component& c = loaded_component(users);
        CFSTR context = p.plant_argument.get();
        std::vector<std::u16string> texts;
        texts.reserve(values);
        for (std::size_t i = 0; i < values; ++i) texts.push_back(fresh_value(i));
        // Seeding with the number of values gives the same order on each run with the same
        // library, so repeated runs sort the same input.
        std::shuffle(texts.begin(), texts.end(), std::mt19937_64(values));
        cf::unique_variant array;
        put_strings(array, texts);
        // Must be a name the profile does not use: the Add is meant to create the key, and
        // RemoveKey would otherwise take away values that belong to the profile.
        const cf::unique_string key = framework_string(u"bulk-added key");
        CFSTR user = p.user_names[0].get();
        for (auto _ : state) {
            if (c.Add(context, user, key.get(), array.get()) != RESULT_OK) {
                state.SkipWithError("Add failed");
                break;
            }
            state.PauseTiming();
            // The key has to be gone before the next iteration, or that Add would merge into
            // existing values and measure other work. A failure therefore ends the run.
            const bool removed = c.RemoveKey(context, user, key.get()) == RESULT_OK;
            state.ResumeTiming();
            if (!removed) {
                state.SkipWithError("RemoveKey failed");
                break;
            }
        }
    })->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

// Registers the figures for each size first, then those that exist only at the main size, then the
// exports and the bulk adds. Only the main size has a bound on the one-value Read.
void add_component_figures(const Plan& plan)
{
    for (const int users : plan.sizes) {
        const bool main = users == plan.main_users;
        read_figure("read_one_value", "Read, key of one value", users, true, main ? "<= 2" : "");
        read_figure("read_two_values", "Read, key of two values", users, false, "");
        change_figures(users);
        read_all_figure(users);
    }
    thread_figures(plan);
    writer_among_readers_figure(plan);
    // Each export is anchored to the ReadAll figure that the loop above registered for the same
    // size.
    for (const int users : plan.sizes) export_figure(users, plan);
    const int users = plan.sizes.front();
    // A full run adds 10,000, 100,000 and 400,000 values, a quick one 1,000, 10,000 and 40,000.
    // For the step from 10,000 to 100,000, n log n predicts 10 times 16.6 / 13.3, about 12.5,
    // which leaves the bound of 20 some room.
    const std::size_t few = plan.quick ? 1000 : 10000;
    bulk_add_figure(users, few, "", "");
    bulk_add_figure(users, 10 * few, figure_id("component", "add_many_values_" + std::to_string(few), users),
                    "<= 20 (n log n: ~13)");
    // One key of 400,000 values in a full run, shown beside the 10,000 without a bound: its
    // comparisons reach text that no longer fits the caches, so its ratio (56 for n log n
    // comparisons, 1,600 for one sorted insert at a time) follows the machine's other load.
    bulk_add_figure(users, 40 * few, figure_id("component", "add_many_values_" + std::to_string(few), users), "");
}

}  // namespace bench
