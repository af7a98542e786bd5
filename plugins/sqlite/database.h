// The SQLite connection of one plug-in instance: opened on the profile database file, its
// statements prepared once, failures thrown as DatabaseError with SQLite's own message.
#ifndef USERPROFILE_SQLITE_DATABASE_H
#define USERPROFILE_SQLITE_DATABASE_H

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cf/cf_handles.hpp"
#include "platform/platform.h"
#include "plugins/common/profile_tree.h"

namespace sqlite_source {

using namespace profile_source;

// What SQLite (or the plug-in's own check of the file) reported; the text names no profile data.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct connection_traits {
    using pointer = sqlite3*;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer db) noexcept { (void)sqlite3_close(db); }
};
struct statement_traits {
    using pointer = sqlite3_stmt*;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer statement) noexcept { (void)sqlite3_finalize(statement); }
};

// How long one call may wait: for another host's lock (the busy timeout), and for one
// statement to run, so that a file whose triggers or views never finish cannot hold a host.
struct Bounds {
    int busy_milliseconds = 5000;
    int statement_milliseconds = 30000;
    // False when the host only reads: a missing file is then an error, not a new empty database.
    bool create_missing = true;
};

class Database {
public:
    // Creates the file owner-only when it is absent, opens it as a plain file name (no URI),
    // with the rollback journal, full synchronisation, foreign keys declared but not enforced
    // (the writes keep them), the busy timeout and the statement bound.
    Database(const std::string& file, const Bounds& bounds);
    Database(const Database&) = delete;  // the progress handler holds this object's address
    Database& operator=(const Database&) = delete;

    sqlite3* get() const noexcept { return connection_.get(); }
    // Runs fixed SQL without parameters.
    void execute(const char* sql);
    // Throws the connection's current error, prefixed with what was being done.
    [[noreturn]] void fail(const char* doing) const;
    // Starts the time of a statement that is about to run.
    void start_statement() noexcept;
    // Whether another file now has the name the connection was opened under: a restore by
    // rename leaves the connection on the old file, which no other host sees.
    bool replaced() const noexcept;

private:
    static int past_deadline(void* database) noexcept;

    cf::unique_handle<connection_traits> connection_;
    std::string file_;
    std::optional<cf::platform::FileIdentity> identity_;
    std::chrono::milliseconds statement_bound_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    bool timed_out_ = false;
};

// A statement prepared once for the connection's life.
class Statement {
public:
    Statement(Database& database, const char* sql);
    sqlite3_stmt* get() const noexcept { return statement_.get(); }
    Database& database() const noexcept { return *database_; }

private:
    Database* database_;
    cf::unique_handle<statement_traits> statement_;
};

// One use of a prepared statement: parameters bound, rows stepped; reset when the use ends, so
// that no statement keeps a transaction open.
class Query {
public:
    explicit Query(Statement& statement) noexcept : statement_(statement) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query();

    // Text is bound as a BLOB of its 16-bit units, so that every unit sequence is kept exactly.
    Query& bind(int index, std::u16string_view text);
    Query& bind(int index, std::int64_t number);
    // True while there is a row to read.
    bool next();
    void run();

    Text text(int column) const;
    // The column's bytes, good until the next step.
    std::string_view bytes(int column) const;
    // Whether the column holds exactly the units of `text`, without making a copy.
    bool holds(int column, const Text& text) const;
    std::int64_t integer(int column) const;

private:
    Statement& statement_;
};

// A transaction that rolls back unless it was committed.
class Transaction {
public:
    enum class Kind { read, write };
    Transaction(Database& database, Kind kind);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

private:
    Database& database_;
    bool open_ = true;
};

}  // namespace sqlite_source

#endif  // USERPROFILE_SQLITE_DATABASE_H
