#include "plugins/postgres/context_store.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "plugins/postgres/schema.h"

namespace postgres_source {
namespace {

// Rows are found by the hashes the primary keys are made of, and the texts compared as well.
constexpr const char* kFindContext =
    "SELECT id FROM userprofile.contexts WHERE folded_hash = sha256($1) AND folded_name = $1";
constexpr const char* kReadUsers = "SELECT user_name FROM userprofile.users WHERE context_id = $1";
constexpr const char* kReadKeys = "SELECT user_name, key_name FROM userprofile.user_keys WHERE context_id = $1";
constexpr const char* kReadValues =
    "SELECT user_name, key_name, value_text FROM userprofile.key_values WHERE context_id = $1";
// The upsert takes the context row's lock (or waits for it) before anything else is written.
constexpr const char* kPutContext =
    "INSERT INTO userprofile.contexts(folded_name, name) VALUES($1, $2) "
    "ON CONFLICT(folded_hash) DO UPDATE SET name = excluded.name RETURNING id";
constexpr const char* kAddUser =
    "INSERT INTO userprofile.users(context_id, user_name) VALUES($1, $2) ON CONFLICT DO NOTHING";
constexpr const char* kAddKey =
    "INSERT INTO userprofile.user_keys(context_id, user_name, key_name) VALUES($1, $2, $3) ON CONFLICT DO NOTHING";
constexpr const char* kAddValue =
    "INSERT INTO userprofile.key_values(context_id, user_name, key_name, value_text) VALUES($1, $2, $3, $4) "
    "ON CONFLICT DO NOTHING";
constexpr const char* kRemoveValue =
    "DELETE FROM userprofile.key_values WHERE context_id = $1 AND user_hash = sha256($2) AND key_hash = sha256($3) "
    "AND value_hash = sha256($4)";
constexpr const char* kRemoveKeyValues =
    "DELETE FROM userprofile.key_values WHERE context_id = $1 AND user_hash = sha256($2) AND key_hash = sha256($3)";
constexpr const char* kRemoveKey =
    "DELETE FROM userprofile.user_keys WHERE context_id = $1 AND user_hash = sha256($2) AND key_hash = sha256($3)";
constexpr const char* kRemoveUserValues =
    "DELETE FROM userprofile.key_values WHERE context_id = $1 AND user_hash = sha256($2)";
constexpr const char* kRemoveUserKeys =
    "DELETE FROM userprofile.user_keys WHERE context_id = $1 AND user_hash = sha256($2)";
constexpr const char* kRemoveUser = "DELETE FROM userprofile.users WHERE context_id = $1 AND user_hash = sha256($2)";
constexpr const char* kRemoveEmptyKey =
    "DELETE FROM userprofile.user_keys k WHERE k.context_id = $1 AND k.user_hash = sha256($2) "
    "AND k.key_hash = sha256($3) AND NOT EXISTS (SELECT 1 FROM userprofile.key_values v "
    "WHERE v.context_id = k.context_id AND v.user_hash = k.user_hash AND v.key_hash = k.key_hash)";
constexpr const char* kRemoveEmptyUser =
    "DELETE FROM userprofile.users u WHERE u.context_id = $1 AND u.user_hash = sha256($2) AND NOT EXISTS "
    "(SELECT 1 FROM userprofile.user_keys k WHERE k.context_id = u.context_id AND k.user_hash = u.user_hash)";

// The changes of one save, each a statement within the save's transaction.
class Writer final : public ChangeWriter {
public:
    Writer(Connection& connection, std::int64_t context) : connection_(connection), context_(context) {}

    void put_user(TextView user) override { run(kAddUser, Params().integer(context_).text(user)); }
    void put_key(TextView user, TextView key) override
    {
        run(kAddKey, Params().integer(context_).text(user).text(key));
    }
    void put_value(TextView user, TextView key, TextView value) override
    {
        run(kAddValue, Params().integer(context_).text(user).text(key).text(value));
    }
    // Children first, so that no row is left pointing at a parent that went.
    void remove_user(TextView user) override
    {
        run(kRemoveUserValues, Params().integer(context_).text(user));
        run(kRemoveUserKeys, Params().integer(context_).text(user));
        run(kRemoveUser, Params().integer(context_).text(user));
    }
    void remove_key(TextView user, TextView key) override
    {
        run(kRemoveKeyValues, Params().integer(context_).text(user).text(key));
        run(kRemoveKey, Params().integer(context_).text(user).text(key));
    }
    void remove_value(TextView user, TextView key, TextView value) override
    {
        run(kRemoveValue, Params().integer(context_).text(user).text(key).text(value));
    }
    void drop_user(TextView user) override { run(kRemoveEmptyUser, Params().integer(context_).text(user)); }
    void drop_key(TextView user, TextView key) override
    {
        run(kRemoveEmptyKey, Params().integer(context_).text(user).text(key));
    }

private:
    void run(const char* sql, const Params& params) { (void)connection_.run(sql, params); }
    Connection& connection_;
    std::int64_t context_;
};

}  // namespace

ContextStore::ContextStore(const ConnectionString& target) : connection_(target)
{
    bring_schema_up_to_date(connection_);
}

std::optional<Users> ContextStore::load(const Text& folded)
{
    // One snapshot for the three reads, so that a commit in between is seen whole or not at all.
    Transaction read(connection_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    check_schema_version(connection_);
    const Rows found = connection_.run(kFindContext, Params().text(folded));
    if (found.count() == 0) {
        read.commit();
        return std::nullopt;
    }
    const std::int64_t context = found.integer(0, 0);
    Users users;
    {
        const Rows rows = connection_.run(kReadUsers, Params().integer(context));
        for (int i = 0; i < rows.count(); ++i) users.try_emplace(rows.text(i, 0));
    }
    {
        const Rows rows = connection_.run(kReadKeys, Params().integer(context));
        for (int i = 0; i < rows.count(); ++i) users[rows.text(i, 0)].try_emplace(rows.text(i, 1));
    }
    {
        const Rows rows = connection_.run(kReadValues, Params().integer(context));
        for (int i = 0; i < rows.count(); ++i) users[rows.text(i, 0)][rows.text(i, 1)].insert(rows.text(i, 2));
    }
    read.commit();
    return users;
}

void ContextStore::save(const Text& folded, const Text& name, const ProfileChanges& changes)
{
    // Read committed: once the context row's lock is granted, every later statement sees all
    // that the commits before this one wrote, so each station's changes land on the newest tree.
    Transaction write(connection_, "BEGIN ISOLATION LEVEL READ COMMITTED");
    check_schema_version(connection_);
    const Rows put = connection_.run(kPutContext, Params().text(folded).text(name));
    if (put.count() != 1) throw ServerError("the context row was not written", {}, false);
    Writer writer(connection_, put.integer(0, 0));
    apply_changes(changes, writer);
    write.commit();
}

void with_retries(const std::function<void()>& attempt, const std::function<void(const ServerError&, int)>& retrying)
{
    thread_local std::minstd_rand random(std::random_device{}());
    for (int done = 1;; ++done) {
        try {
            attempt();
            return;
        } catch (const ServerError& error) {
            if (!error.retryable() || error.connection_lost() || done >= kAttempts) throw;
            retrying(error, done);
        }
        // Up to 2, 4, 8 ... ms, at random within that, so that stations that collided once are
        // unlikely to collide again.
        const int ceiling = 1 << std::min(done, 8);
        std::uniform_int_distribution<int> pause(1, ceiling * 1000);
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
}

}  // namespace postgres_source
