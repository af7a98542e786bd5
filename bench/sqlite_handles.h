// SQLite connections and statements owned by one holder each, and the one table layout that
// the SQLite figures share: (context, user, key, value), keyed by all four.
#ifndef USERPROFILE_BENCH_SQLITE_HANDLES_H
#define USERPROFILE_BENCH_SQLITE_HANDLES_H

#include <sqlite3.h>

#include <string>

#include "bench/generated_profile.h"
#include "cf/cf_handles.hpp"

namespace bench {

struct sqlite_database_traits {
    using pointer = sqlite3*;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer db) noexcept { (void)sqlite3_close_v2(db); }
};
struct sqlite_statement_traits {
    using pointer = sqlite3_stmt*;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer statement) noexcept { (void)sqlite3_finalize(statement); }
};
using SqliteDatabase = cf::unique_handle<sqlite_database_traits>;
using SqliteStatement = cf::unique_handle<sqlite_statement_traits>;

// Null, with the reason on stderr, when the database cannot be opened.
SqliteDatabase open_database(const std::string& path);
SqliteStatement prepare(sqlite3* db, const char* sql);
bool execute(sqlite3* db, const char* sql);

// Binds text that stays alive until the statement is reset.
inline void bind_text(sqlite3_stmt* statement, int index, const std::u16string& text)
{
    (void)sqlite3_bind_text16(statement, index, text.data(), static_cast<int>(text.size() * sizeof(char16_t)),
                              SQLITE_STATIC);
}
inline std::u16string column_text(sqlite3_stmt* statement, int column)
{
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
    const int bytes = sqlite3_column_bytes16(statement, column);
    return text != nullptr ? std::u16string(text, static_cast<std::size_t>(bytes) / sizeof(char16_t)) : std::u16string();
}

// Creates the table if needed and inserts every value of `profile` under `context`, in one
// transaction through one prepared statement. Names are lowered, as a data source holds them.
bool fill_profile_table(sqlite3* db, const std::u16string& context, const GeneratedProfile& profile);

}  // namespace bench

#endif  // USERPROFILE_BENCH_SQLITE_HANDLES_H
