// The component through its interface, with names in random letter case, as a host calls it.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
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
    explicit VariantSlots(std::size_t count) : slots_(std::make_unique<cf::unique_variant[]>(count)) {}
    CfVariant* operator[](std::size_t slot) { return slots_[slot].get(); }
    cf::unique_variant& at(std::size_t slot) { return slots_[slot]; }

private:
    std::unique_ptr<cf::unique_variant[]> slots_;
};

Figure component_figure(const std::string& operation, const std::string& label, int users, const char* target = "")
{
    return Figure{figure_id("component", operation, users), label, users, Measure::time_per_op,
                  figure_id("floor", operation, users), target};
}

void read_figure(const std::string& operation, const std::string& label, int users, bool single, const char* target)
{
    add_figure(component_figure(operation, label, users, target), [users, single](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        Component& component = loaded_component(users);
        CFSTR context = single ? p.single_argument.get() : p.plant_argument.get();
        cf::unique_variant value;
        std::size_t i = 0;
        for (auto _ : state) {
            if (component.Read(context, p.user_names[i].get(), p.key_names[i].get(), value.get()) != RESULT_OK) {
                state.SkipWithError("Read failed");
                break;
            }
            (void)value.clear();
            if (++i == p.lookups.size()) i = 0;
        }
        state.SetItemsProcessed(state.iterations());
    })->UseRealTime()->Apply(repeat_brief);
}

void change_figures(int users)
{
    add_figure(component_figure("add", "Add, a new value to an existing key", users), [users](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        Component& c = loaded_component(users);
        CFSTR context = p.plant_argument.get();
        VariantSlots fresh(p.batch);
        for (std::size_t slot = 0; slot < p.batch; ++slot) put_string(fresh.at(slot), fresh_value(slot));
        run_batched(
            state, p.lookups.size(), p.batch, [](std::size_t, std::size_t) {},
            [&](std::size_t i) {
                return c.Add(context, p.user_names[i].get(), p.key_names[i].get(), fresh[i % p.batch]) == RESULT_OK;
            },
            [&](std::size_t first, std::size_t count) {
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
                   for (std::size_t slot = 0; slot < p.batch; ++slot)
                       put_strings(fresh.at(slot), {fresh_value(2 * slot), fresh_value(2 * slot + 1)});
                   cf::unique_variant original;
                   run_batched(
                       state, p.lookups.size(), p.batch, [](std::size_t, std::size_t) {},
                       [&](std::size_t i) {
                           return c.Update(context, p.user_names[i].get(), p.key_names[i].get(), fresh[i % p.batch]) ==
                                  RESULT_OK;
                       },
                       [&](std::size_t first, std::size_t count) {
                           for (std::size_t i = first; i < first + count; ++i) {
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
        VariantSlots removing(p.batch);
        run_batched(
            state, p.lookups.size(), p.batch,
            [&](std::size_t first, std::size_t count) {
                for (std::size_t i = first; i < first + count; ++i)
                    put_string(removing.at(i % p.batch), p.key_of(p.lookups[i]).values[0]);
            },
            [&](std::size_t i) {
                return c.Remove(context, p.user_names[i].get(), p.key_names[i].get(), removing[i % p.batch]) ==
                       RESULT_OK;
            },
            [&](std::size_t first, std::size_t count) {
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
                           return c.RemoveKey(context, p.user_names[i].get(), p.key_names[i].get()) == RESULT_OK;
                       },
                       [&](std::size_t first, std::size_t count) {
                           for (std::size_t i = first; i < first + count; ++i) {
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
    const char* target = users == plan.main_users ? ">= 100 (ReadAll that much faster)" : "";
    Figure figure{figure_id("component", "export", users), "Export: Commit, Save does nothing", users,
                  Measure::time_per_op, figure_id("component", "read_all", users), target};
    add_figure(figure, [users](benchmark::State& state) {
        const Profiles& p = profiles_for(users);
        Component& component = exporting_component(users);
        for (auto _ : state) {
            if (component.Commit(p.plant_argument.get()) != RESULT_OK) {
                state.SkipWithError("Commit failed");
                break;
            }
        }
    })->UseRealTime();
}

void thread_figures(const Plan& plan)
{
    const int users = plan.main_users;
    const std::string one_thread = figure_id("component", "read_one_value_threads_1", users);
    for (const int threads : plan.threads) {
        // Eight readers should come close to eight times one; fewer keep the older, looser target.
        const std::string target = threads == 1 ? "" : threads == 8 ? ">= 7.0" : ">= " + std::to_string(threads / 2.0).substr(0, 3);
        Figure figure{figure_id("component", "read_one_value_threads_" + std::to_string(threads), users),
                      "Read, one value, " + std::to_string(threads) + " threads (total)", users,
                      Measure::ops_per_second, threads == 1 ? std::string() : one_thread, target};
        add_figure(figure, [users](benchmark::State& state) {
            const Profiles& p = profiles_for(users);
            Component& component = loaded_component(users);
            cf::unique_variant value;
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
            state.SetItemsProcessed(state.iterations());
        })->Threads(threads)->UseRealTime()->Apply(repeat_brief);
    }
}

// One Add of many values to a new key of an existing user, the values in random order; the key
// goes again off the clock. Adding them one by one into the sorted array costs n² moves, so
// ten times the values would take about a hundred times as long; one sort and merge, about
// thirteen times.
void bulk_add_figure(int users, std::size_t values, const std::string& anchor, const char* target)
{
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
        std::shuffle(texts.begin(), texts.end(), std::mt19937_64(values));
        cf::unique_variant array;
        put_strings(array, texts);
        const cf::unique_string key = framework_string(u"bulk-added key");
        CFSTR user = p.user_names[0].get();
        for (auto _ : state) {
            if (c.Add(context, user, key.get(), array.get()) != RESULT_OK) {
                state.SkipWithError("Add failed");
                break;
            }
            state.PauseTiming();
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
    for (const int users : plan.sizes) export_figure(users, plan);
    const int users = plan.sizes.front();
    const std::size_t few = plan.quick ? 1000 : 10000;
    bulk_add_figure(users, few, "", "");
    bulk_add_figure(users, 10 * few, figure_id("component", "add_many_values_" + std::to_string(few), users),
                    "<= 20 (n log n: ~13)");
}

}  // namespace bench
