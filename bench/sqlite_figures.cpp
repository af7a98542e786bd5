// SQLite as the figures' second yardstick: an in-memory table answering the same lookups with
// prepared statements, and the bulk insert and read of a whole context in a database file.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "bench/bench_host.h"
#include "bench/figure_table.h"
#include "bench/floor_map.h"
#include "bench/plan.h"
#include "bench/profiles.h"
#include "bench/sqlite_handles.h"

namespace bench {
namespace {

// Both contexts in one in-memory table, names lowered as the floor's are.
sqlite3* table_for(int users)
{
    static std::mutex mutex;
    static std::map<int, SqliteDatabase> tables;
    // Generated before the lock is taken, so this mutex is not held while profiles_for works under
    // its own.
    const Profiles& p = profiles_for(users);
    std::lock_guard<std::mutex> guard(mutex);
    SqliteDatabase& slot = tables[users];
    if (!slot) {
        slot = open_database(":memory:");
        // If opening or either fill fails, the slot is emptied again: the caller gets null, and
        // the next call for this size makes a new attempt instead of using half a table.
        if (!slot || !fill_profile_table(slot.get(), kPlantContext, p.plant) ||
            !fill_profile_table(slot.get(), kSingleContext, p.single))
            slot.reset();
    }
    return slot.get();
}

// Each iteration: `sql` on the table of `users`, with the context bound as ?1, the next lookup's
// user as ?2 and, when `by_key`, its key as ?3; `take(select, out)` takes one row into `out`,
// and a lookup that finds nothing stops the figure.
template <class Out, class Take>
void time_table_lookups(benchmark::State& state, int users, const char* sql, const char16_t* context, bool by_key,
                        Take take)
{
    const Profiles& p = profiles_for(users);
    sqlite3* db = table_for(users);
    // Without a table the statement stays empty, so the one check below covers both a missing
    // table and SQL that could not be prepared.
    const SqliteStatement select = db != nullptr ? prepare(db, sql) : SqliteStatement();
    if (!select) {
        state.SkipWithError("no table");
        return;
    }
    const std::u16string lowered_context = lowered(context);
    // Bound once for the whole figure: sqlite3_reset rewinds a statement but keeps its bindings,
    // so only the user and the key are bound anew for each lookup.
    bind_text(select.get(), 1, lowered_context);
    Out out;
    std::size_t i = 0;
    for (auto _ : state) {
        // Binding is allowed here because the statement is fresh or was reset at the end of the
        // previous iteration; SQLite refuses to bind to one that has been stepped and not reset.
        bind_text(select.get(), 2, p.lookups[i].user_lower);
        if (by_key) bind_text(select.get(), 3, p.lookups[i].key_lower);
        // out is reused across iterations, so the rows of the previous lookup have to go first;
        // otherwise a lookup without rows would pass the check below.
        out.clear();
        while (sqlite3_step(select.get()) == SQLITE_ROW) take(select.get(), out);
        (void)sqlite3_reset(select.get());
        // The row loop ends on an error just as it does on the last row, so a step that fails
        // before its first row is caught here as well.
        if (out.empty()) {
            state.SkipWithError("lookup failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        if (++i == p.lookups.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Registers one lookup by user and key, paired with the floor's figure for the same operation and
// size: sqlite_table/read_one_value/users:1000 names floor/read_one_value/users:1000 as its
// counterpart. `single` picks the context, and with it whether a key has one row or two.
void lookup_figure(const std::string& operation, const std::string& label, int users, bool single)
{
    Figure figure{figure_id("sqlite_table", operation, users), label, users, Measure::time_per_op,
                  figure_id("floor", operation, users), ""};
    // Captures by value, since the benchmark library runs the lambda after this function has
    // returned.
    add_figure(figure, [users, single](benchmark::State& state) {
        time_table_lookups<std::vector<std::u16string>>(
            state, users, "SELECT value FROM profile WHERE context = ?1 AND user = ?2 AND key = ?3",
            single ? kSingleContext : kPlantContext, true,
            [](sqlite3_stmt* select, std::vector<std::u16string>& out) { out.push_back(column_text(select, 0)); });
    })->UseRealTime()->Apply(repeat_brief);
}

void read_all_figure(int users)
{
    Figure figure{figure_id("sqlite_table", "read_all", users), "SQLite table: ReadAll, one user's 20 keys", users,
                  Measure::time_per_op, figure_id("floor", "read_all", users), ""};
    add_figure(figure, [users](benchmark::State& state) {
        // No key is bound, because this statement has no ?3; the rows of all keys of the user come
        // back in one pass.
        time_table_lookups<FloorKeys>(state, users, "SELECT key, value FROM profile WHERE context = ?1 AND user = ?2",
                                      kPlantContext, false, [](sqlite3_stmt* select, FloorKeys& out) {
                                          // There is one row per value, so a key with two values
                                          // arrives twice and both go into the same entry of the
                                          // map.
                                          out[column_text(select, 0)].insert(column_text(select, 1));
                                      });
    })->UseRealTime()->Apply(repeat_brief);
}

// A whole context written to a new database file: open, one transaction, close.
bool write_database(const std::string& path, const GeneratedProfile& profile)
{
    // db is closed when the function returns, after the result has been worked out, so a caller
    // that times the call has the close in its figure.
    const SqliteDatabase db = open_database(path);
    return db && fill_profile_table(db.get(), kPlantContext, profile);
}

void bulk_figures(int users)
{
    add_figure(Figure{figure_id("raw_sqlite", "bulk_insert", users), "raw SQLite: bulk insert into a file", users,
                      Measure::time_per_op, "", ""},
               [users](benchmark::State& state) {
                   const Profiles& p = profiles_for(users);
                   const std::string path = scratch_file("raw_insert_" + std::to_string(users) + ".db");
                   for (auto _ : state) {
                       remove_database(path);
                       // The clock starts after the old file is gone, so its removal is not timed.
                       const auto start = std::chrono::steady_clock::now();
                       if (!write_database(path, p.plant)) {
                           state.SkipWithError("bulk insert failed");
                           break;
                       }
                       state.SetIterationTime(seconds_since(start));
                   }
                   remove_database(path);
               })
        ->UseManualTime();

    add_figure(Figure{figure_id("raw_sqlite", "read_into_maps", users), "raw SQLite: read a file into nested maps",
                      users, Measure::time_per_op, "", ""},
               [users](benchmark::State& state) {
                   const Profiles& p = profiles_for(users);
                   const std::string path = scratch_file("raw_read_" + std::to_string(users) + ".db");
                   remove_database(path);
                   // Written once, before the loop; the iterations only read the file.
                   if (!write_database(path, p.plant)) {
                       state.SkipWithError("the database could not be written");
                       return;
                   }
                   const std::u16string context = lowered(kPlantContext);
                   for (auto _ : state) {
                       // Declared outside the timed block, so that freeing the maps falls after
                       // the clock is read, while building them is counted.
                       FloorUsers read;
                       const auto start = std::chrono::steady_clock::now();
                       {
                           // The inner block ends before the clock is read, so closing is timed
                           // along with opening. select is declared after db and therefore
                           // destroyed first, which finalizes the statement before its connection
                           // closes.
                           const SqliteDatabase db = open_database(path);
                           const SqliteStatement select =
                               db ? prepare(db.get(), "SELECT user, key, value FROM profile WHERE context = ?1")
                                  : SqliteStatement();
                           if (!select) {
                               state.SkipWithError("the database could not be read");
                               break;
                           }
                           bind_text(select.get(), 1, context);
                           while (sqlite3_step(select.get()) == SQLITE_ROW)
                               read[column_text(select.get(), 0)][column_text(select.get(), 1)].insert(
                                   column_text(select.get(), 2));
                       }
                       state.SetIterationTime(seconds_since(start));
                       // Compares only the number of users, off the clock; a read that broke off
                       // before reaching the last user is noticed here.
                       if (read.size() != p.plant.users.size()) {
                           state.SkipWithError("the database held other users");
                           break;
                       }
                   }
                   remove_database(path);
               })
        ->UseManualTime();
}

}  // namespace

void add_sqlite_figures(const Plan& plan)
{
    for (const int users : plan.sizes) {
        lookup_figure("read_one_value", "SQLite table: Read, key of one value", users, true);
        lookup_figure("read_two_values", "SQLite table: Read, key of two values", users, false);
        read_all_figure(users);
    }
    // A second loop, so the bulk figures of all sizes are registered after the lookups of all
    // sizes.
    for (const int users : plan.sizes) bulk_figures(users);
}

}  // namespace bench
