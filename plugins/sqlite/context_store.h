// The stored contexts of one database file: a context is found by its folded name and read or
// changed in one transaction.
#ifndef USERPROFILE_SQLITE_CONTEXT_STORE_H
#define USERPROFILE_SQLITE_CONTEXT_STORE_H

#include <cstdint>
#include <optional>
#include <string>

#include "plugins/common/profile_changes.h"
#include "plugins/sqlite/database.h"

namespace sqlite_source {

using namespace profile_source;

class ContextStore {
public:
    ContextStore(const std::string& file, int busy_milliseconds);

    // The context stored under `folded`, read in one read transaction; nothing when the file
    // has never stored it.
    std::optional<Users> load(const Text& folded);
    // In one write transaction: finds or creates the context under `folded`, names it `name`
    // and applies `changes`. Readers see the context before or after, never in between.
    void save(const Text& folded, const Text& name, const ProfileChanges& changes);

private:
    class Writer;
    std::optional<std::int64_t> find_context(const Text& folded);

    Database database_;
    Statement find_context_;
    Statement read_users_;
    Statement read_keys_;
    Statement read_values_;
    Statement put_context_;
    Statement add_user_;
    Statement add_key_;
    Statement add_value_;
    Statement remove_value_;
    Statement remove_key_values_;
    Statement remove_key_;
    Statement remove_user_values_;
    Statement remove_user_keys_;
    Statement remove_user_;
    Statement remove_empty_key_;
    Statement remove_empty_user_;
};

}  // namespace sqlite_source

#endif  // USERPROFILE_SQLITE_CONTEXT_STORE_H
