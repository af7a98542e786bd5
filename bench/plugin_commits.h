// What the figures through the SQLite plug-in share: components on database files that the
// plug-in wrote itself, and the timed Commits of such a component.
#ifndef USERPROFILE_BENCH_PLUGIN_COMMITS_H
#define USERPROFILE_BENCH_PLUGIN_COMMITS_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <string>

#include "bench/profiles.h"
#include "cf/cf_handles.hpp"
#include "userprofile/userprofile.h"

namespace bench {

// True, with the figure skipped for that reason, when the plug-in was not built.
bool skipped_without_plugin(benchmark::State& state);

// A new component whose kPlantContext the plug-in loads from `database`; null on failure.
cf::com_ptr<VizAru::IUserProfileComponent> component_on(const std::string& database);

// A database file holding the whole context, written once per size by the plug-in itself;
// null when it could not be written.
const std::string* full_database(int users);
// A copy of that file, `name`_<users>.db, which the figure may change; empty when there is none.
std::string copy_of_full_database(int users, const std::string& name);

// Each iteration: a new file `name`_<users>.db, the whole context added to a component on it off
// the clock, then its Commit timed. The file goes at the end.
void time_whole_commits(benchmark::State& state, int users, const std::string& name);

// One value of one key replaced (the key of lookup `i`), the change a host makes before it commits.
bool change_one(VizAru::IUserProfileComponent& component, const Profiles& p, std::size_t i, cf::unique_variant& changed);

// Each iteration: change_one off the clock, then the Commit that has to write it, timed;
// `committed(i)` is told of each Commit that succeeded.
void time_commits_after_one_change(benchmark::State& state, int users, VizAru::IUserProfileComponent& component,
                                   const std::function<void(std::size_t)>& committed = {});

}  // namespace bench

#endif  // USERPROFILE_BENCH_PLUGIN_COMMITS_H
