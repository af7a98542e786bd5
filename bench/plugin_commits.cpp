/*
 * Builds components whose context comes from an SQLite file and times their Commits. component_on
 * is the common first step: the whole-context path fills a fresh component on an empty file,
 * either once per size as a master to copy or again in each timed iteration. The one-change path
 * works on a component that the caller already holds. In both timed loops only Commit lies between
 * the clock readings, and the result goes to SetIterationTime, so the figures have to be
 * registered with UseManualTime.
 */
#include "bench/plugin_commits.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "bench/bench_host.h"
#include "bench/figure_table.h"

namespace bench {

bool skipped_without_plugin(benchmark::State& state)
{
    if (sqlite_source_built()) return false;
    state.SkipWithError((std::string(kNotBuilt) + "userprofile_sqlite").c_str());
    return true;
}

cf::com_ptr<VizAru::IUserProfileComponent> component_on(const std::string& database)
{
    auto component = create_component();
    if (!component) return component;
    use_sqlite_source(database);
    if (component->Initialize(framework_string(kPlantContext).get()) != RESULT_OK) component.reset();
    return component;
}

const std::string* full_database(int users)
{
    static std::mutex mutex;
    // Entries of a std::map stay where they are when others are added, so a pointer returned for
    // one size survives the writing of the next.
    static std::map<int, std::string> written;
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = written.find(users);
    if (found != written.end()) return &found->second;

    const std::string path = scratch_file("plugin_full_" + std::to_string(users) + ".db");
    remove_database(path);
    auto component = component_on(path);
    // Only a file that was committed is entered in the map below; after a failure the next call
    // for this size removes what is left and starts again.
    if (!component || CF_FAILED(add_all(*component, framework_string(kPlantContext).get(), profiles_for(users).plant)) ||
        component->Commit(profiles_for(users).plant_argument.get()) != RESULT_OK)
        return nullptr;
    return &written.emplace(users, path).first->second;
}

std::string copy_of_full_database(int users, const std::string& name)
{
    const std::string* full = full_database(users);
    if (full == nullptr) return {};
    const std::string path = scratch_file(name + "_" + std::to_string(users) + ".db");
    remove_database(path);
    std::error_code copied;
    std::filesystem::copy_file(*full, path, copied);
    return copied ? std::string() : path;
}

void time_whole_commits(benchmark::State& state, int users, const std::string& name)
{
    const Profiles& p = profiles_for(users);
    const std::string path = scratch_file(name + "_" + std::to_string(users) + ".db");
    for (auto _ : state) {
        remove_database(path);
        // Declared inside the loop, so this reference is dropped before the next iteration removes
        // the file.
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
}

bool change_one(VizAru::IUserProfileComponent& component, const Profiles& p, std::size_t i, cf::unique_variant& changed)
{
    // Only the first of the key's two values is new; the second is passed again as it was
    // generated.
    put_strings(changed, {fresh_value(i), p.key_of(p.lookups[i]).values[1]});
    return component.Update(p.plant_argument.get(), p.user_names[i].get(), p.key_names[i].get(), changed.get()) ==
           RESULT_OK;
}

void time_commits_after_one_change(benchmark::State& state, int users, VizAru::IUserProfileComponent& component,
                                   const std::function<void(std::size_t)>& committed)
{
    const Profiles& p = profiles_for(users);
    cf::unique_variant changed;
    std::size_t i = 0;
    for (auto _ : state) {
        if (!change_one(component, p, i, changed)) {
            state.SkipWithError("Update failed");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const CFRESULT result = component.Commit(p.plant_argument.get());
        state.SetIterationTime(seconds_since(start));
        if (result != RESULT_OK) {
            state.SkipWithError("Commit failed");
            break;
        }
        if (committed) committed(i);
        // After the last lookup the walk starts over, so the iteration count may exceed the number
        // of lookups.
        if (++i == p.lookups.size()) i = 0;
    }
}

}  // namespace bench
