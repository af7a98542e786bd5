// The tests' own libpq connection to a server: to look at what the plug-in stored, to prepare
// databases and locks, and (for the stations' control run) to write a context the plain way.
// Names and values are the bytea of 16-bit units the plug-in writes.
#ifndef USERPROFILE_POSTGRES_TESTS_STORED_SERVER_H
#define USERPROFILE_POSTGRES_TESTS_STORED_SERVER_H

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

#include "plugins/common/tests/profiles.h"

namespace postgres_test {

using source_test::Keys;
using source_test::Users;
using source_test::Values;

// The value of one keyword of `connection`, empty when it has none.
std::string keyword_of(const std::string& connection, const char* keyword);
// `connection` with its database replaced by `database`, as a keyword = value string.
std::string with_database(const std::string& connection, const std::string& database);
// `connection` with one keyword set, replaced or (given empty) left out, as a keyword = value string.
std::string with_keyword(const std::string& connection, const std::string& keyword, const std::string& value);

class StoredServer {
public:
    explicit StoredServer(const std::string& connection);
    ~StoredServer();
    StoredServer(const StoredServer&) = delete;
    StoredServer& operator=(const StoredServer&) = delete;

    bool connected() const;
    // The last failure's text, empty when the last statement worked.
    const std::string& error() const noexcept { return error_; }
    // Runs fixed SQL, several statements allowed; false when it fails (see error()).
    bool execute(const std::string& sql);
    // One statement with texts bound as bytea; the first column of every row, as text.
    std::optional<std::vector<std::string>> query(const std::string& sql, const std::vector<std::u16string>& texts = {});
    // The stored names of all contexts, in the order they were made.
    std::vector<std::u16string> context_names();
    // The context stored under `folded`, or nothing (also when the tables do not exist).
    std::optional<Users> context(const std::u16string& folded);
    // Inside the caller's transaction: replaces every row of the context under `folded` with
    // `users` (the whole-context write that does not look at what others committed).
    bool replace_context(const std::u16string& folded, const Users& users);
    // Adds a user row without keys to the context stored under `folded`.
    bool add_user_row(const std::u16string& folded, const std::u16string& user);
    PGconn* get() const noexcept { return connection_; }

private:
    PGresult* run(const std::string& sql, const std::vector<std::u16string>& texts);
    PGconn* connection_ = nullptr;
    std::string error_;
};

}  // namespace postgres_test

#endif  // USERPROFILE_POSTGRES_TESTS_STORED_SERVER_H
