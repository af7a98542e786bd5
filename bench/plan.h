// What one run measures: the profile sizes, the thread counts, and how long each figure runs;
// and the groups of figures, each registered from its own file.
#ifndef USERPROFILE_BENCH_PLAN_H
#define USERPROFILE_BENCH_PLAN_H

#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Plan {
    std::vector<int> sizes;    // users per context, smallest first
    int main_users = 10000;    // the size the threaded and the SQLite figures use first
    std::vector<int> threads;  // for Read on several threads
    bool quick = false;
    // A small and a large context for the Commit that should cost what changed, not their size.
    std::pair<int, int> commit_sizes{1000, 20000};
};

inline std::string figure_id(const std::string& owner, const std::string& operation, int users)
{
    return owner + "/" + operation + "/users:" + std::to_string(users);
}

// The floor: a nested standard map of pre-lowered names, no lock, values copied out.
void add_floor_figures(const Plan& plan);
// The component through its interface, as a host calls it.
void add_component_figures(const Plan& plan);
// Bytes of heap per stored value: the component, the floor, an SQLite in-memory table.
void add_memory_figures(const Plan& plan);
// SQLite: an in-memory table with prepared lookups; bulk insert and read of a database file.
void add_sqlite_figures(const Plan& plan);
// Initialize and Commit through the SQLite data-source plug-in.
void add_sqlite_source_figures(const Plan& plan);
// Initialize through the PostgreSQL data-source plug-in beside a raw COPY of the same rows
// (built where libpq is; skipped without a server).
void add_postgres_figures(const Plan& plan);
// How soon WaitForChange of each data source wakes after another instance's commit.
void add_source_sync_figures(const Plan& plan);
// A one-change Commit on a small and a large context, and the longest Read on other threads
// meanwhile, through the SQLite plug-in.
void add_commit_figures(const Plan& plan);

}  // namespace bench

#endif  // USERPROFILE_BENCH_PLAN_H
