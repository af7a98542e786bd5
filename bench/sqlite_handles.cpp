/*
 * Opens databases, compiles and runs SQL, and loads a generated profile into the shared table. A
 * failed call prints SQLite's own message to stderr and comes back as a null holder or false, so
 * callers test the result. `fill_profile_table` uses `execute` for the table and the transaction
 * and `prepare` for its insert.
 */
#include "bench/sqlite_handles.h"

#include <cstdio>

namespace bench {

SqliteDatabase open_database(const std::string& path)
{
    SqliteDatabase db;
    const int opened = sqlite3_open_v2(path.c_str(), db.put(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK) {
        // The message is read before the reset because it lives in the connection, which SQLite
        // hands back even for a failed open; null means that it could not allocate one.
        std::fprintf(stderr, "sqlite3_open_v2 %s: %s\n", path.c_str(), db ? sqlite3_errmsg(db.get()) : "no memory");
        db.reset();
    }
    return db;
}

SqliteStatement prepare(sqlite3* db, const char* sql)
{
    SqliteStatement statement;
    if (sqlite3_prepare_v2(db, sql, -1, statement.put(), nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite3_prepare_v2 %s: %s\n", sql, sqlite3_errmsg(db));
        statement.reset();
    }
    return statement;
}

bool execute(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite3_exec %s: %s\n", sql, error != nullptr ? error : "?");
    sqlite3_free(error);
    return false;
}

bool fill_profile_table(sqlite3* db, const std::u16string& context, const GeneratedProfile& profile)
{
    if (!execute(db, "CREATE TABLE IF NOT EXISTS profile (context TEXT NOT NULL, user TEXT NOT NULL, "
                     "key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (context, user, key, value)) WITHOUT ROWID") ||
        !execute(db, "BEGIN"))
        return false;
    const SqliteStatement insert = prepare(db, "INSERT INTO profile VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return false;
    const std::u16string context_name = lowered(context);
    // Bindings survive sqlite3_reset, so each level is bound only when it changes: 2 users with 3
    // keys of 4 values take 1 context, 2 user, 6 key and 24 value bindings for 24 rows.
    bind_text(insert.get(), 1, context_name);
    for (const auto& user : profile.users) {
        const std::u16string user_name = lowered(user.name);
        bind_text(insert.get(), 2, user_name);
        for (const auto& key : user.keys) {
            const std::u16string key_name = lowered(key.name);
            bind_text(insert.get(), 3, key_name);
            for (const auto& value : key.values) {
                bind_text(insert.get(), 4, value);
                // Names that become equal once lowered, with an equal value, break the primary key
                // and end the fill here.
                if (sqlite3_step(insert.get()) != SQLITE_DONE) {
                    std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
                    return false;
                }
                (void)sqlite3_reset(insert.get());
            }
        }
    }
    return execute(db, "COMMIT");
}

}  // namespace bench
