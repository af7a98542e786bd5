#include "plugins/postgres/context_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "plugins/postgres/schema.h"

namespace postgres_source {
namespace {

// Rows are found by the hashes the primary keys are made of, and the texts compared as well.
constexpr const char* kFindContext =
    "SELECT id, revision, pruned_through FROM userprofile.contexts WHERE folded_hash = sha256($1) AND folded_name = $1";
constexpr const char* kReadUsers = "SELECT user_name FROM userprofile.users WHERE context_id = $1";
constexpr const char* kReadKeys = "SELECT user_name, key_name FROM userprofile.user_keys WHERE context_id = $1";
constexpr const char* kReadValues =
    "SELECT user_name, key_name, value_text FROM userprofile.key_values WHERE context_id = $1";
constexpr const char* kClearValues = "DELETE FROM userprofile.key_values WHERE context_id = $1";
// A commit that rebuilds the context whole (a restore) mostly writes what is stored already: the
// rows it does not name go, those it names stay, and only those not stored yet are inserted, so
// that each kept row costs its share of two hashed set differences instead of a removal, its
// checks and an insertion again (or a lookup through the key). The lists are whole, not cut.
// A context written moments ago has no statistics yet, and a nested loop over it and the lists
// would take time of their product, so the server is told to hash or sort them instead while
// these run.
constexpr const char* kWithoutNestedLoops = "SET LOCAL enable_nestloop = off";
constexpr const char* kWithNestedLoops = "RESET enable_nestloop";
constexpr const char* kKeepValues =
    "DELETE FROM userprofile.key_values r USING (SELECT user_name, key_name, value_text FROM userprofile.key_values "
    "WHERE context_id = $1 EXCEPT SELECT u, k, v FROM unnest($2::bytea[], $3::bytea[], $4::bytea[]) AS t(u, k, v)) "
    "AS gone(u, k, v) WHERE r.context_id = $1 AND r.user_hash = sha256(gone.u) AND r.key_hash = sha256(gone.k) "
    "AND r.value_hash = sha256(gone.v)";
constexpr const char* kKeepKeys =
    "DELETE FROM userprofile.user_keys r USING (SELECT user_name, key_name FROM userprofile.user_keys "
    "WHERE context_id = $1 EXCEPT SELECT u, k FROM unnest($2::bytea[], $3::bytea[]) AS t(u, k)) AS gone(u, k) "
    "WHERE r.context_id = $1 AND r.user_hash = sha256(gone.u) AND r.key_hash = sha256(gone.k)";
constexpr const char* kKeepUsers =
    "DELETE FROM userprofile.users r USING (SELECT user_name FROM userprofile.users WHERE context_id = $1 "
    "EXCEPT SELECT u FROM unnest($2::bytea[]) AS t(u)) AS gone(u) "
    "WHERE r.context_id = $1 AND r.user_hash = sha256(gone.u)";
// What the lists name that is not stored yet, parents first.
constexpr const char* kAddMissingUsers =
    "INSERT INTO userprofile.users(context_id, user_name) SELECT $1, u FROM (SELECT u FROM unnest($2::bytea[]) AS t(u) "
    "EXCEPT SELECT user_name FROM userprofile.users WHERE context_id = $1) AS missing(u) ON CONFLICT DO NOTHING";
constexpr const char* kAddMissingKeys =
    "INSERT INTO userprofile.user_keys(context_id, user_name, key_name) SELECT $1, u, k FROM (SELECT u, k "
    "FROM unnest($2::bytea[], $3::bytea[]) AS t(u, k) EXCEPT SELECT user_name, key_name FROM userprofile.user_keys "
    "WHERE context_id = $1) AS missing(u, k) ON CONFLICT DO NOTHING";
constexpr const char* kAddMissingValues =
    "INSERT INTO userprofile.key_values(context_id, user_name, key_name, value_text) SELECT $1, u, k, v FROM "
    "(SELECT u, k, v FROM unnest($2::bytea[], $3::bytea[], $4::bytea[]) AS t(u, k, v) EXCEPT SELECT user_name, "
    "key_name, value_text FROM userprofile.key_values WHERE context_id = $1) AS missing(u, k, v) ON CONFLICT DO NOTHING";
constexpr const char* kClearKeys = "DELETE FROM userprofile.user_keys WHERE context_id = $1";
constexpr const char* kClearUsers = "DELETE FROM userprofile.users WHERE context_id = $1";
// The upsert takes the context row's lock (or waits for it) before anything else is written. The
// identity is drawn before the conflict is found, so the row is new exactly when it holds the
// value just drawn.
constexpr const char* kPutContext =
    "INSERT INTO userprofile.contexts(folded_name, name) VALUES($1, $2) "
    "ON CONFLICT(folded_hash) DO UPDATE SET name = excluded.name RETURNING id, revision, pruned_through, "
    "(id = currval(pg_get_serial_sequence('userprofile.contexts', 'id')))::int4";
constexpr const char* kRaiseRevision =
    "UPDATE userprofile.contexts SET revision = $2, pruned_through = $3 WHERE id = $1";
constexpr const char* kAddRevision =
    "INSERT INTO userprofile.revisions(context_id, revision, writer, whole, sequence, writer_name) "
    "VALUES($1, $2, $3, $4 <> 0, $5, $6)";
// Times in milliseconds since 1970 UTC, as the other stores keep them.
constexpr const char* kListRevisions =
    "SELECT revision, writer_name, (extract(epoch FROM made_at) * 1000)::int8, whole::int4 "
    "FROM userprofile.revisions WHERE context_id = $1 AND revision > $2 ORDER BY revision";
constexpr const char* kRevisionUsers =
    "SELECT user_name FROM userprofile.revision_users WHERE context_id = $1 AND revision = $2 ORDER BY user_name";
constexpr const char* kCommitAt =
    "SELECT writer, sequence FROM userprofile.revisions WHERE context_id = $1 AND revision = $2";
constexpr const char* kFindCommit =
    "SELECT r.revision FROM userprofile.contexts c JOIN userprofile.revisions r ON r.context_id = c.id "
    "WHERE c.folded_hash = sha256($1) AND c.folded_name = $1 AND r.writer = $2 AND r.sequence = $3";
constexpr const char* kAddRevisionUser =
    "INSERT INTO userprofile.revision_users(context_id, revision, user_name) VALUES($1, $2, $3) ON CONFLICT DO NOTHING";
constexpr const char* kPruneRevisionUsers =
    "DELETE FROM userprofile.revision_users WHERE context_id = $1 AND revision <= $2";
// The record at pruned_through stays: it tells which commit that revision is.
constexpr const char* kPruneRevisions = "DELETE FROM userprofile.revisions WHERE context_id = $1 AND revision < $2";
// Delivered when the transaction commits, and only then.
constexpr const char* kNotify = "SELECT pg_notify('userprofile_changes', concat($1, ' ', $2))";
constexpr const char* kOthersSince =
    "SELECT count(*), count(*) FILTER (WHERE whole) FROM userprofile.revisions "
    "WHERE context_id = $1 AND revision > $2 AND writer <> $3";
constexpr const char* kUsersSince =
    "SELECT DISTINCT u.user_name FROM userprofile.revisions r JOIN userprofile.revision_users u "
    "ON u.context_id = r.context_id AND u.revision = r.revision "
    "WHERE r.context_id = $1 AND r.revision > $2 AND r.writer <> $3";
constexpr const char* kReadUser =
    "SELECT count(*) FROM userprofile.users WHERE context_id = $1 AND user_hash = sha256($2)";
constexpr const char* kReadUserKeys =
    "SELECT key_name FROM userprofile.user_keys WHERE context_id = $1 AND user_hash = sha256($2)";
constexpr const char* kReadUserValues =
    "SELECT key_name, value_text FROM userprofile.key_values WHERE context_id = $1 AND user_hash = sha256($2)";
// The rows of a commit go in lists, one statement for many rows: a statement per row costs a
// round trip and the server's work of one statement each, a hundred times what SQLite takes for
// the same commit. Lists are given as bytea[] and taken apart with unnest.
constexpr const char* kAddUsers =
    "INSERT INTO userprofile.users(context_id, user_name) SELECT $1, u FROM unnest($2::bytea[]) AS t(u) "
    "ON CONFLICT DO NOTHING";
constexpr const char* kAddKeys =
    "INSERT INTO userprofile.user_keys(context_id, user_name, key_name) "
    "SELECT $1, u, k FROM unnest($2::bytea[], $3::bytea[]) AS t(u, k) ON CONFLICT DO NOTHING";
constexpr const char* kAddValues =
    "INSERT INTO userprofile.key_values(context_id, user_name, key_name, value_text) "
    "SELECT $1, u, k, v FROM unnest($2::bytea[], $3::bytea[], $4::bytea[]) AS t(u, k, v) ON CONFLICT DO NOTHING";
// Into a context that this transaction made, before anything was removed: no stored row can be
// in the way, and the rows are given once each, so the lookup of each row beforehand is saved.
constexpr const char* kAddNewUsers =
    "INSERT INTO userprofile.users(context_id, user_name) SELECT $1, u FROM unnest($2::bytea[]) AS t(u)";
constexpr const char* kAddNewKeys =
    "INSERT INTO userprofile.user_keys(context_id, user_name, key_name) "
    "SELECT $1, u, k FROM unnest($2::bytea[], $3::bytea[]) AS t(u, k)";
constexpr const char* kAddNewValues =
    "INSERT INTO userprofile.key_values(context_id, user_name, key_name, value_text) "
    "SELECT $1, u, k, v FROM unnest($2::bytea[], $3::bytea[], $4::bytea[]) AS t(u, k, v)";
constexpr const char* kRemoveValues =
    "DELETE FROM userprofile.key_values r USING unnest($2::bytea[], $3::bytea[], $4::bytea[]) AS t(u, k, v) "
    "WHERE r.context_id = $1 AND r.user_hash = sha256(t.u) AND r.key_hash = sha256(t.k) AND r.value_hash = sha256(t.v)";
constexpr const char* kRemoveKeysValues =
    "DELETE FROM userprofile.key_values r USING unnest($2::bytea[], $3::bytea[]) AS t(u, k) "
    "WHERE r.context_id = $1 AND r.user_hash = sha256(t.u) AND r.key_hash = sha256(t.k)";
constexpr const char* kRemoveKeys =
    "DELETE FROM userprofile.user_keys r USING unnest($2::bytea[], $3::bytea[]) AS t(u, k) "
    "WHERE r.context_id = $1 AND r.user_hash = sha256(t.u) AND r.key_hash = sha256(t.k)";
constexpr const char* kRemoveUsersValues =
    "DELETE FROM userprofile.key_values r USING unnest($2::bytea[]) AS t(u) "
    "WHERE r.context_id = $1 AND r.user_hash = sha256(t.u)";
constexpr const char* kRemoveUsersKeys =
    "DELETE FROM userprofile.user_keys r USING unnest($2::bytea[]) AS t(u) "
    "WHERE r.context_id = $1 AND r.user_hash = sha256(t.u)";
constexpr const char* kRemoveUsers =
    "DELETE FROM userprofile.users r USING unnest($2::bytea[]) AS t(u) WHERE r.context_id = $1 AND r.user_hash = sha256(t.u)";
constexpr const char* kRemoveEmptyKeys =
    "DELETE FROM userprofile.user_keys r USING unnest($2::bytea[], $3::bytea[]) AS t(u, k) "
    "WHERE r.context_id = $1 AND r.user_hash = sha256(t.u) AND r.key_hash = sha256(t.k) "
    "AND NOT EXISTS (SELECT 1 FROM userprofile.key_values v "
    "WHERE v.context_id = r.context_id AND v.user_hash = r.user_hash AND v.key_hash = r.key_hash)";
constexpr const char* kRemoveEmptyUsers =
    "DELETE FROM userprofile.users r USING unnest($2::bytea[]) AS t(u) "
    "WHERE r.context_id = $1 AND r.user_hash = sha256(t.u) AND NOT EXISTS "
    "(SELECT 1 FROM userprofile.user_keys k WHERE k.context_id = r.context_id AND k.user_hash = r.user_hash)";

// The changes of one save, within the save's transaction, gathered and written a list at a
// time. Records of different users commute; a user's own records are kept in order across kinds
// of change (additions, removals, key drops, user drops): additions commute with each other and
// so do removals, but an addition and a removal of the same row do not, nor does dropping an
// empty key or user with what comes before it. So each user's records are cut into runs of one
// kind, and the n-th runs of all users are written together, one statement per kind of row:
// parents first for additions, children first for removals, so that no row points at a parent
// that is not there. A list is cut to bound what one statement carries.
class Writer final : public ChangeWriter {
public:
    // `fresh`: the context was made by this transaction and holds nothing yet.
    Writer(Connection& connection, std::int64_t context, bool fresh)
        : connection_(connection), context_(context), fresh_(fresh)
    {
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void put_user(TextView user) override { keep(Row::add_user, user); }
    void put_key(TextView user, TextView key) override { keep(Row::add_key, user, key); }
    void put_value(TextView user, TextView key, TextView value) override { keep(Row::add_value, user, key, value); }
    void remove_user(TextView user) override { keep(Row::remove_user, user); }
    void remove_key(TextView user, TextView key) override { keep(Row::remove_key, user, key); }
    void remove_value(TextView user, TextView key, TextView value) override
    {
        keep(Row::remove_value, user, key, value);
    }
    void drop_user(TextView user) override { keep(Row::drop_user, user); }
    void drop_key(TextView user, TextView key) override { keep(Row::drop_key, user, key); }
    // What was gathered goes first; the records after it are gathered afresh. The context is
    // emptied when they are written: at once when they remove anything, else by keeping only
    // the rows they add.
    void clear_context() override
    {
        finish();
        places_.clear();
        cleared_ = !fresh_;
    }

    // Writes what was gathered; the save calls it after the last record.
    void finish()
    {
        std::vector<std::array<Lists, kRows>> runs;
        for (const Record& record : records_) {
            if (runs.size() <= record.run) runs.resize(record.run + 1);
            Lists& lists = runs[record.run][static_cast<std::size_t>(record.row)];
            for (std::size_t column = 0; column < columns(record.row); ++column)
                lists[column].push_back(record.texts[column]);
        }
        const bool only_additions = std::all_of(records_.begin(), records_.end(), [](const Record& record) {
            return kind_of(record.row) == Kind::add;
        });
        const bool written = !records_.empty();
        records_.clear();
        if (cleared_) {
            cleared_ = false;
            if (only_additions && fits_whole(runs)) {
                // The one run there is, all additions, is written here whole.
                rebuild(runs.empty() ? std::array<Lists, kRows>{} : runs.front());
                if (written) fresh_ = false;
                return;
            } else {
                for (const char* sql : {kClearValues, kClearKeys, kClearUsers})
                    (void)connection_.run(sql, Params().integer(context_));
            }
        }
        for (std::size_t at = 0; at < runs.size(); ++at) {
            std::array<Lists, kRows>& run = runs[at];
            // The first run's additions land in the fresh context before any removal.
            if (fresh_ && at == 0) {
                distinct(run, Row::add_user);
                distinct(run, Row::add_key);
                distinct(run, Row::add_value);
                write(kAddNewUsers, run, Row::add_user);
                write(kAddNewKeys, run, Row::add_key);
                write(kAddNewValues, run, Row::add_value);
            } else {
                write(kAddUsers, run, Row::add_user);
                write(kAddKeys, run, Row::add_key);
                write(kAddValues, run, Row::add_value);
            }
            write(kRemoveValues, run, Row::remove_value);
            write(kRemoveKeysValues, run, Row::remove_key);
            write(kRemoveUsersValues, run, Row::remove_user);
            write(kRemoveKeys, run, Row::remove_key);
            write(kRemoveUsersKeys, run, Row::remove_user);
            write(kRemoveUsers, run, Row::remove_user);
            write(kRemoveEmptyKeys, run, Row::drop_key);
            write(kRemoveEmptyUsers, run, Row::drop_user);
        }
        if (written) fresh_ = false;
    }

private:
    enum class Row { add_user, add_key, add_value, remove_user, remove_key, remove_value, drop_key, drop_user };
    static constexpr std::size_t kRows = 8;
    enum class Kind { add, remove, drop_key, drop_user };
    using Lists = std::array<std::vector<TextView>, 3>;  // users, keys, values as the row has them

    struct Record {
        Row row;
        std::size_t run;
        std::array<TextView, 3> texts;
    };
    struct Place {
        Kind kind;
        std::size_t run;
    };

    static constexpr std::size_t kMostRows = 20000;
    static constexpr std::size_t kMostBytes = std::size_t{32} << 20;
    // The most a rebuilt context's whole lists may carry to be kept by difference; a larger one
    // is emptied and written again.
    static constexpr std::size_t kMostWholeBytes = std::size_t{256} << 20;

    static std::size_t bytes_of(const Lists& lists, std::size_t count) noexcept
    {
        std::size_t bytes = 0;
        for (std::size_t column = 0; column < count; ++column)
            for (const TextView text : lists[column]) bytes += text.size() * sizeof(char16_t) + 4;
        return bytes;
    }

    static bool fits_whole(const std::vector<std::array<Lists, kRows>>& runs) noexcept
    {
        if (runs.size() > 1) return false;
        if (runs.empty()) return true;
        std::size_t bytes = 0;
        for (const Row row : {Row::add_user, Row::add_key, Row::add_value})
            bytes += bytes_of(runs.front()[static_cast<std::size_t>(row)], columns(row));
        return bytes <= kMostWholeBytes;
    }

    // Makes the context hold what `run`'s additions name and nothing else: the rows they do not
    // name go, children first, and those not stored yet come, parents first.
    void rebuild(const std::array<Lists, kRows>& run)
    {
        const auto whole = [&](const char* sql, Row row) {
            const Lists& lists = run[static_cast<std::size_t>(row)];
            Params params;
            params.integer(context_);
            for (std::size_t column = 0; column < columns(row); ++column) params.texts(lists[column]);
            (void)connection_.run(sql, params);
        };
        (void)connection_.run(kWithoutNestedLoops);
        whole(kKeepValues, Row::add_value);
        whole(kKeepKeys, Row::add_key);
        whole(kKeepUsers, Row::add_user);
        whole(kAddMissingUsers, Row::add_user);
        whole(kAddMissingKeys, Row::add_key);
        whole(kAddMissingValues, Row::add_value);
        (void)connection_.run(kWithNestedLoops);
    }

    // Each row of `row`'s list once, in the order first given.
    static void distinct(std::array<Lists, kRows>& run, Row row)
    {
        Lists& lists = run[static_cast<std::size_t>(row)];
        const std::size_t count = lists[0].size();
        const std::size_t width = columns(row);
        struct Hash {
            const Lists* lists;
            std::size_t width;
            std::size_t operator()(std::size_t at) const noexcept
            {
                std::size_t hash = 0;
                for (std::size_t column = 0; column < width; ++column)
                    hash = hash * 1000003u ^ std::hash<TextView>{}((*lists)[column][at]);
                return hash;
            }
        };
        struct Same {
            const Lists* lists;
            std::size_t width;
            bool operator()(std::size_t a, std::size_t b) const noexcept
            {
                for (std::size_t column = 0; column < width; ++column)
                    if ((*lists)[column][a] != (*lists)[column][b]) return false;
                return true;
            }
        };
        std::unordered_set<std::size_t, Hash, Same> seen(count, Hash{&lists, width}, Same{&lists, width});
        std::vector<std::size_t> firsts;
        for (std::size_t at = 0; at < count; ++at)
            if (seen.insert(at).second) firsts.push_back(at);
        if (firsts.size() == count) return;
        Lists kept;
        for (std::size_t column = 0; column < width; ++column) {
            kept[column].reserve(firsts.size());
            for (const std::size_t at : firsts) kept[column].push_back(lists[column][at]);
        }
        lists = std::move(kept);
    }

    static std::size_t columns(Row row) noexcept
    {
        switch (row) {
        case Row::add_value:
        case Row::remove_value: return 3;
        case Row::add_key:
        case Row::remove_key:
        case Row::drop_key: return 2;
        default: return 1;
        }
    }
    static Kind kind_of(Row row) noexcept
    {
        switch (row) {
        case Row::add_user:
        case Row::add_key:
        case Row::add_value: return Kind::add;
        case Row::drop_key: return Kind::drop_key;
        case Row::drop_user: return Kind::drop_user;
        default: return Kind::remove;
        }
    }

    void keep(Row row, TextView user, TextView key = {}, TextView value = {})
    {
        const Kind kind = kind_of(row);
        const auto [found, first] = places_.try_emplace(user, Place{kind, 0});
        if (!first && found->second.kind != kind) found->second = Place{kind, found->second.run + 1};
        records_.push_back(Record{row, found->second.run, {user, key, value}});
    }

    // One statement per cut of the run's list of `row`s.
    void write(const char* sql, std::array<Lists, kRows>& run, Row row)
    {
        Lists& lists = run[static_cast<std::size_t>(row)];
        const std::size_t count = lists[0].size();
        for (std::size_t begin = 0; begin < count;) {
            std::size_t end = begin, bytes = 0;
            while (end < count && end - begin < kMostRows && bytes < kMostBytes) {
                for (std::size_t column = 0; column < columns(row); ++column)
                    bytes += lists[column][end].size() * sizeof(char16_t) + 4;
                ++end;
            }
            Params params;
            params.integer(context_);
            for (std::size_t column = 0; column < columns(row); ++column)
                params.texts(std::vector<TextView>(lists[column].begin() + static_cast<std::ptrdiff_t>(begin),
                                                   lists[column].begin() + static_cast<std::ptrdiff_t>(end)));
            (void)connection_.run(sql, params);
            begin = end;
        }
    }

    Connection& connection_;
    std::int64_t context_;
    bool fresh_;
    bool cleared_ = false;
    std::vector<Record> records_;
    std::unordered_map<TextView, Place> places_;
};

}  // namespace

// A constructed store is connected and has its schema in place; a failure of either leaves the
// constructor as an exception.
ContextStore::ContextStore(const ConnectionString& target) : connection_(target)
{
    bring_schema_up_to_date(connection_);
}

namespace {

std::optional<StoredContext> find_context(Connection& connection, const Text& folded)
{
    const Rows found = connection.run(kFindContext, Params().text(folded));
    // No row means that the context was never stored, which callers keep apart from a stored
    // context without users.
    if (found.count() == 0) return std::nullopt;
    return StoredContext{found.integer(0, 0), static_cast<Revision>(found.integer(0, 1)),
                         static_cast<Revision>(found.integer(0, 2))};
}

std::optional<Keys> read_user(Connection& connection, std::int64_t context, const Text& user)
{
    // Params are not copied: they point into their own storage.
    if (connection.run(kReadUser, Params().integer(context).text(user)).integer(0, 0) == 0) return std::nullopt;
    Keys keys;
    const Rows key_rows = connection.run(kReadUserKeys, Params().integer(context).text(user));
    for (int k = 0; k < key_rows.count(); ++k) keys.try_emplace(key_rows.text(k, 0));
    const Rows value_rows = connection.run(kReadUserValues, Params().integer(context).text(user));
    for (int v = 0; v < value_rows.count(); ++v) keys[value_rows.text(v, 0)].insert(value_rows.text(v, 1));
    return keys;
}

// Builds the tree from the top down, so that users without keys and keys without values appear
// too. The three results fit together only if the caller holds a snapshot transaction. The inner
// blocks free one result before the next is fetched.
Users read_whole(Connection& connection, std::int64_t context)
{
    Users users;
    {
        const Rows rows = connection.run(kReadUsers, Params().integer(context));
        for (int i = 0; i < rows.count(); ++i) users.try_emplace(rows.text(i, 0));
    }
    {
        const Rows rows = connection.run(kReadKeys, Params().integer(context));
        for (int i = 0; i < rows.count(); ++i) users[rows.text(i, 0)].try_emplace(rows.text(i, 1));
    }
    {
        const Rows rows = connection.run(kReadValues, Params().integer(context));
        for (int i = 0; i < rows.count(); ++i) users[rows.text(i, 0)][rows.text(i, 1)].insert(rows.text(i, 2));
    }
    return users;
}

// Sums up what other writers committed after `from`. Counts of 0 and 0 give none, 3 and 0 give
// listed, and 3 and 1 give whole, since a single revision without a user list makes the list of
// the rest incomplete.
Others others_since(Connection& connection, std::int64_t context, Revision from, const Text& writer)
{
    const Rows rows =
        connection.run(kOthersSince, Params().integer(context).integer(static_cast<std::int64_t>(from)).text(writer));
    if (rows.integer(0, 0) == 0) return Others::none;
    return rows.integer(0, 1) != 0 ? Others::whole : Others::listed;
}

std::optional<CommitId> commit_at(Connection& connection, std::int64_t context, Revision revision)
{
    const Rows rows = connection.run(kCommitAt, Params().integer(context).integer(static_cast<std::int64_t>(revision)));
    if (rows.count() == 0) return std::nullopt;
    return CommitId{rows.text(0, 0), rows.integer(0, 1)};
}

void record_revision(Connection& connection, const StoredContext& context, Revision revision, const ProfileChanges& changes,
                     const CommitId& commit)
{
    const std::vector<TextView> users = touched_users(changes);
    // A cleared context touched users it does not name.
    const bool whole = users.size() > kListedUsers || clears_context(changes);
    const auto id = static_cast<std::int64_t>(revision);
    const Revision pruned = pruned_through_after(context, revision);
    (void)connection.run(kRaiseRevision,
                         Params().integer(context.id).integer(id).integer(static_cast<std::int64_t>(pruned)));
    if (pruned > context.pruned_through) {
        (void)connection.run(kPruneRevisionUsers,
                             Params().integer(context.id).integer(static_cast<std::int64_t>(pruned)));
        (void)connection.run(kPruneRevisions, Params().integer(context.id).integer(static_cast<std::int64_t>(pruned)));
    }
    (void)connection.run(kAddRevision, Params()
                                           .integer(context.id)
                                           .integer(id)
                                           .text(commit.writer)
                                           .integer(whole ? 1 : 0)
                                           .integer(commit.sequence)
                                           .text(writer_name()));
    if (!whole)
        for (const TextView user : users)
            (void)connection.run(kAddRevisionUser, Params().integer(context.id).integer(id).text(user));
    (void)connection.run(kNotify, Params().integer(context.id).integer(id));
}

}  // namespace

namespace {

// One of a context's three tables as the server answered it. The rows come in the order they
// are kept (those a commit wrote together, together), which the sink takes as it comes: sorting
// them on the server would cost more than it saves.
class Cursor final : public TableCursor {
public:
    explicit Cursor(const Rows& rows) noexcept : rows_(rows), count_(rows.count()) {}
    bool more() const override { return row_ < count_; }
    void step() override { ++row_; }
    std::string_view at(int column) const override { return rows_.bytes(row_, column); }

private:
    const Rows& rows_;
    const int count_;
    int row_ = 0;
};

[[noreturn]] void odd_length()
{
    throw ServerError("a stored text has an odd number of bytes", {}, false);
}

}  // namespace

namespace {

// What `read` takes from the context stored under `folded`, with the revision (and its commit)
// that it is at, in one snapshot, so that a commit in between is seen whole or not at all;
// nothing, and no revision, when none is stored.
template <class Read>
auto read_at_revision(Connection& connection, const Text& folded, RevisionMark& revision, Read read)
    -> std::optional<decltype(read(std::declval<const StoredContext&>()))>
{
    Transaction snapshot(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    check_schema_version(connection);
    const std::optional<StoredContext> context = find_context(connection, folded);
    if (!context) {
        snapshot.commit();
        revision = RevisionMark{};
        return std::nullopt;
    }
    auto answer = read(*context);
    const std::optional<CommitId> commit =
        context->revision != 0 ? commit_at(connection, context->id, context->revision) : std::nullopt;
    snapshot.commit();
    revision = RevisionMark{context->revision, commit};
    return answer;
}

}  // namespace

bool ContextStore::load_rows(const Text& folded, RevisionMark& revision, RowSink& sink)
{
    struct Tables {
        Rows users, keys, values;
    };
    RevisionMark at;
    const std::optional<Tables> tables = read_at_revision(connection_, folded, at, [&](const StoredContext& context) {
        return Tables{connection_.run(kReadUsers, Params().integer(context.id)),
                      connection_.run(kReadKeys, Params().integer(context.id)),
                      connection_.run(kReadValues, Params().integer(context.id))};
    });
    if (tables) {
        // Handed over once the snapshot's transaction has ended.
        Cursor user_rows(tables->users);
        Cursor key_rows(tables->keys);
        Cursor value_rows(tables->values);
        hand_over(user_rows, key_rows, value_rows, sink, odd_length);
    }
    revision = at;
    return tables.has_value();
}

std::optional<Users> ContextStore::load(const Text& folded, RevisionMark& revision)
{
    return read_at_revision(connection_, folded, revision,
                            [&](const StoredContext& context) { return read_whole(connection_, context.id); });
}

namespace {

// The rows of named users, one statement a table for however many names (a statement a user
// would cost a round trip each), each name found through the table's key.
constexpr const char* kNamedUsers =
    "SELECT r.user_name FROM unnest($2::bytea[]) AS t(u) JOIN userprofile.users r "
    "ON r.context_id = $1 AND r.user_hash = sha256(t.u)";
constexpr const char* kNamedUserKeys =
    "SELECT r.user_name, r.key_name FROM unnest($2::bytea[]) AS t(u) JOIN userprofile.user_keys r "
    "ON r.context_id = $1 AND r.user_hash = sha256(t.u)";
constexpr const char* kNamedUserValues =
    "SELECT r.user_name, r.key_name, r.value_text FROM unnest($2::bytea[]) AS t(u) JOIN userprofile.key_values r "
    "ON r.context_id = $1 AND r.user_hash = sha256(t.u)";

}  // namespace

std::optional<Users> ContextStore::load_users(const Text& folded, const std::set<Text>& users, RevisionMark& revision)
{
    return read_at_revision(connection_, folded, revision, [&](const StoredContext& context) {
        Users found;
        if (users.empty()) return found;
        const std::vector<std::u16string_view> names(users.begin(), users.end());
        // A name's hash may meet another's: only the users asked for are kept.
        {
            const Rows rows = connection_.run(kNamedUsers, Params().integer(context.id).texts(names));
            for (int i = 0; i < rows.count(); ++i)
                if (Text user = rows.text(i, 0); users.count(user) != 0) found.try_emplace(std::move(user));
        }
        {
            const Rows rows = connection_.run(kNamedUserKeys, Params().integer(context.id).texts(names));
            for (int i = 0; i < rows.count(); ++i)
                if (const auto user = found.find(rows.text(i, 0)); user != found.end())
                    user->second.try_emplace(rows.text(i, 1));
        }
        const Rows rows = connection_.run(kNamedUserValues, Params().integer(context.id).texts(names));
        for (int i = 0; i < rows.count(); ++i)
            if (const auto user = found.find(rows.text(i, 0)); user != found.end())
                user->second[rows.text(i, 1)].insert(rows.text(i, 2));
        return found;
    });
}

std::optional<std::vector<Text>> ContextStore::user_names(const Text& folded, RevisionMark& revision)
{
    return read_at_revision(connection_, folded, revision, [&](const StoredContext& context) {
        const Rows rows = connection_.run(kReadUsers, Params().integer(context.id));
        std::vector<Text> names;
        names.reserve(static_cast<std::size_t>(rows.count()));
        for (int i = 0; i < rows.count(); ++i) names.push_back(rows.text(i, 0));
        return names;
    });
}

std::optional<Committed> ContextStore::find_commit(const Text& folded, const CommitId& commit)
{
    const Rows rows = connection_.run(kFindCommit, Params().text(folded).text(commit.writer).integer(commit.sequence));
    if (rows.count() == 0) return std::nullopt;
    const auto revision = static_cast<Revision>(rows.integer(0, 0));
    return Committed{revision - 1, revision};
}

Committed ContextStore::save(const Text& folded, const Text& name, const ProfileChanges& changes, const CommitId& commit)
{
    // Read committed: once the context row's lock is granted, every later statement sees all
    // that the commits before this one wrote, so each station's changes land on the newest tree.
    Transaction write(connection_, "BEGIN ISOLATION LEVEL READ COMMITTED");
    check_schema_version(connection_);
    const Rows put = connection_.run(kPutContext, Params().text(folded).text(name));
    if (put.count() != 1) throw ServerError("the context row was not written", {}, false);
    const StoredContext context{put.integer(0, 0), static_cast<Revision>(put.integer(0, 1)),
                        static_cast<Revision>(put.integer(0, 2))};
    Writer writer_of_rows(connection_, context.id, put.integer(0, 3) != 0);
    apply_changes(changes, writer_of_rows);
    writer_of_rows.finish();
    Committed committed{context.revision, context.revision};
    if (context.revision != 0) committed.before_commit = commit_at(connection_, context.id, context.revision);
    // A context at revision 0 was made by this commit (or by a plug-in that kept no revisions).
    if (context.revision == 0 || !changes.empty()) {
        committed.after = context.revision + 1;
        record_revision(connection_, context, committed.after, changes, commit);
    }
    write.commit();
    return committed;
}

ContextChanges ContextStore::changes_since(const Text& folded, const std::optional<RevisionMark>& from,
                                           const Text& writer)
{
    Transaction read(connection_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    check_schema_version(connection_);
    const std::optional<StoredContext> context = find_context(connection_, folded);
    ChangeReads reads;
    reads.others = [&](Revision after) { return others_since(connection_, context->id, after, writer); };
    reads.whole = [&] { return read_whole(connection_, context->id); };
    reads.touched = [&](Revision after) {
        const Rows rows = connection_.run(
            kUsersSince, Params().integer(context->id).integer(static_cast<std::int64_t>(after)).text(writer));
        std::vector<Text> touched;
        for (int i = 0; i < rows.count(); ++i) touched.push_back(rows.text(i, 0));
        return touched;
    };
    reads.user = [&](const Text& user) { return read_user(connection_, context->id, user); };
    reads.commit = [&](Revision revision) { return commit_at(connection_, context->id, revision); };
    ContextChanges answer = changes_of(context, from, reads);
    read.commit();
    return answer;
}

std::optional<RevisionList> ContextStore::revisions(const Text& folded, Revision after, std::uint32_t last)
{
    Transaction read(connection_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    check_schema_version(connection_);
    const std::optional<StoredContext> context = find_context(connection_, folded);
    if (!context) {
        read.commit();
        return std::nullopt;
    }
    RevisionList list;
    list.revision = context->revision;
    const Revision from = listed_after(*context, after, last, &list.pruned);
    {
        const Rows rows =
            connection_.run(kListRevisions, Params().integer(context->id).integer(static_cast<std::int64_t>(from)));
        for (int i = 0; i < rows.count(); ++i) {
            RevisionRecord record;
            record.revision = static_cast<Revision>(rows.integer(i, 0));
            record.writer_name = rows.text(i, 1);
            record.made_at_ms = rows.integer(i, 2);
            record.whole = rows.integer(i, 3) != 0;
            list.records.push_back(std::move(record));
        }
    }
    for (RevisionRecord& record : list.records) {
        if (record.whole) continue;
        const Rows rows = connection_.run(
            kRevisionUsers, Params().integer(context->id).integer(static_cast<std::int64_t>(record.revision)));
        for (int i = 0; i < rows.count(); ++i) record.users.push_back(rows.text(i, 0));
    }
    read.commit();
    return list;
}

void ContextStore::listen()
{
    connection_.execute_script("LISTEN userprofile_changes");
}

bool ContextStore::changed_since(const Text& folded, RevisionMark* from, const Text& writer,
                                 std::optional<std::int64_t>* context)
{
    Transaction read(connection_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    check_schema_version(connection_);
    const std::optional<StoredContext> found = find_context(connection_, folded);
    if (found) *context = found->id;
    const bool changed = changed_after(
        found, from, [&](Revision after) { return others_since(connection_, found->id, after, writer); },
        [&](Revision revision) { return commit_at(connection_, found->id, revision); });
    read.commit();
    return changed;
}

void with_retries(const std::function<void()>& attempt, const std::function<void(const ServerError&, int)>& retrying)
{
    // One generator for the module behind a lock: retries are rare, and a module loaded at run
    // time keeps no `thread_local`.
    static std::mutex random_lock;
    static std::minstd_rand random(std::random_device{}());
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
        int micros = 0;
        {
            const std::lock_guard<std::mutex> guard(random_lock);
            micros = pause(random);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
    }
}

}  // namespace postgres_source
