#include "plugins/sqlite/context_store.h"

#include "plugins/sqlite/schema.h"

namespace sqlite_source {

ContextStore::ContextStore(const std::string& file, int busy_milliseconds)
    : database_(file, busy_milliseconds),
      find_context_(database_, "SELECT id FROM contexts WHERE folded_name = ?1"),
      read_users_(database_, "SELECT user_name FROM users WHERE context_id = ?1"),
      read_keys_(database_, "SELECT user_name, key_name FROM user_keys WHERE context_id = ?1"),
      read_values_(database_, "SELECT user_name, key_name, value_text FROM key_values WHERE context_id = ?1"),
      put_context_(database_,
                   "INSERT INTO contexts(folded_name, name) VALUES(?1, ?2) "
                   "ON CONFLICT(folded_name) DO UPDATE SET name = excluded.name"),
      add_user_(database_, "INSERT OR IGNORE INTO users(context_id, user_name) VALUES(?1, ?2)"),
      add_key_(database_, "INSERT OR IGNORE INTO user_keys(context_id, user_name, key_name) VALUES(?1, ?2, ?3)"),
      add_value_(database_,
                 "INSERT OR IGNORE INTO key_values(context_id, user_name, key_name, value_text) VALUES(?1, ?2, ?3, ?4)"),
      remove_value_(database_,
                    "DELETE FROM key_values WHERE context_id = ?1 AND user_name = ?2 AND key_name = ?3 AND value_text = ?4"),
      remove_key_values_(database_, "DELETE FROM key_values WHERE context_id = ?1 AND user_name = ?2 AND key_name = ?3"),
      remove_key_(database_, "DELETE FROM user_keys WHERE context_id = ?1 AND user_name = ?2 AND key_name = ?3"),
      remove_user_values_(database_, "DELETE FROM key_values WHERE context_id = ?1 AND user_name = ?2"),
      remove_user_keys_(database_, "DELETE FROM user_keys WHERE context_id = ?1 AND user_name = ?2"),
      remove_user_(database_, "DELETE FROM users WHERE context_id = ?1 AND user_name = ?2"),
      remove_empty_key_(database_,
                        "DELETE FROM user_keys WHERE context_id = ?1 AND user_name = ?2 AND key_name = ?3 AND NOT EXISTS "
                        "(SELECT 1 FROM key_values WHERE context_id = ?1 AND user_name = ?2 AND key_name = ?3)"),
      remove_empty_user_(database_,
                         "DELETE FROM users WHERE context_id = ?1 AND user_name = ?2 AND NOT EXISTS "
                         "(SELECT 1 FROM user_keys WHERE context_id = ?1 AND user_name = ?2)")
{
}

std::optional<std::int64_t> ContextStore::find_context(const Text& folded)
{
    Query query(find_context_);
    query.bind(1, folded);
    if (!query.next()) return std::nullopt;
    return query.integer(0);
}

// The changes of one save, each a statement within the save's transaction.
class ContextStore::Writer final : public ChangeWriter {
public:
    Writer(ContextStore& store, std::int64_t context) : store_(store), context_(context) {}

    void put_user(TextView user) override { Query(store_.add_user_).bind(1, context_).bind(2, user).run(); }
    void put_key(TextView user, TextView key) override
    {
        Query(store_.add_key_).bind(1, context_).bind(2, user).bind(3, key).run();
    }
    void put_value(TextView user, TextView key, TextView value) override
    {
        Query(store_.add_value_).bind(1, context_).bind(2, user).bind(3, key).bind(4, value).run();
    }
    // Children first, so that no row is left pointing at a parent that went.
    void remove_user(TextView user) override
    {
        Query(store_.remove_user_values_).bind(1, context_).bind(2, user).run();
        Query(store_.remove_user_keys_).bind(1, context_).bind(2, user).run();
        Query(store_.remove_user_).bind(1, context_).bind(2, user).run();
    }
    void remove_key(TextView user, TextView key) override
    {
        Query(store_.remove_key_values_).bind(1, context_).bind(2, user).bind(3, key).run();
        Query(store_.remove_key_).bind(1, context_).bind(2, user).bind(3, key).run();
    }
    void remove_value(TextView user, TextView key, TextView value) override
    {
        Query(store_.remove_value_).bind(1, context_).bind(2, user).bind(3, key).bind(4, value).run();
    }
    void drop_user(TextView user) override { Query(store_.remove_empty_user_).bind(1, context_).bind(2, user).run(); }
    void drop_key(TextView user, TextView key) override
    {
        Query(store_.remove_empty_key_).bind(1, context_).bind(2, user).bind(3, key).run();
    }

private:
    ContextStore& store_;
    std::int64_t context_;
};

std::optional<Users> ContextStore::load(const Text& folded)
{
    Transaction read(database_, Transaction::Kind::read);
    check_schema_version(database_);
    const std::optional<std::int64_t> context = find_context(folded);
    if (!context) {
        read.commit();
        return std::nullopt;
    }
    Users users;
    {
        Query query(read_users_);
        query.bind(1, *context);
        while (query.next()) users.try_emplace(query.text(0));
    }
    {
        Query query(read_keys_);
        query.bind(1, *context);
        while (query.next()) users[query.text(0)].try_emplace(query.text(1));
    }
    {
        Query query(read_values_);
        query.bind(1, *context);
        while (query.next()) users[query.text(0)][query.text(1)].insert(query.text(2));
    }
    read.commit();
    return users;
}

void ContextStore::save(const Text& folded, const Text& name, const ProfileChanges& changes)
{
    Transaction write(database_, Transaction::Kind::write);
    check_schema_version(database_);
    Query(put_context_).bind(1, folded).bind(2, name).run();
    const std::optional<std::int64_t> found = find_context(folded);
    if (!found) throw DatabaseError("the context row vanished inside its own transaction");
    Writer writer(*this, *found);
    apply_changes(changes, writer);
    write.commit();
}

}  // namespace sqlite_source
