#include "plugins/postgres/context_store.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <random>
#include <thread>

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
// The upsert takes the context row's lock (or waits for it) before anything else is written.
constexpr const char* kPutContext =
    "INSERT INTO userprofile.contexts(folded_name, name) VALUES($1, $2) "
    "ON CONFLICT(folded_hash) DO UPDATE SET name = excluded.name RETURNING id, revision, pruned_through";
constexpr const char* kRaiseRevision =
    "UPDATE userprofile.contexts SET revision = $2, pruned_through = $3 WHERE id = $1";
constexpr const char* kAddRevision =
    "INSERT INTO userprofile.revisions(context_id, revision, writer, whole, sequence) VALUES($1, $2, $3, $4 <> 0, $5)";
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

namespace {

std::optional<StoredContext> find_context(Connection& connection, const Text& folded)
{
    const Rows found = connection.run(kFindContext, Params().text(folded));
    if (found.count() == 0) return std::nullopt;
    return StoredContext{found.integer(0, 0), static_cast<Revision>(found.integer(0, 1)),
                         static_cast<Revision>(found.integer(0, 2))};
}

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
    const bool whole = users.size() > kListedUsers;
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
                                           .integer(commit.sequence));
    if (!whole)
        for (const TextView user : users)
            (void)connection.run(kAddRevisionUser, Params().integer(context.id).integer(id).text(user));
    (void)connection.run(kNotify, Params().integer(context.id).integer(id));
}

}  // namespace

std::optional<Users> ContextStore::load(const Text& folded, RevisionMark& revision)
{
    // One snapshot for the three reads, so that a commit in between is seen whole or not at all.
    Transaction read(connection_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    check_schema_version(connection_);
    const std::optional<StoredContext> context = find_context(connection_, folded);
    if (!context) {
        read.commit();
        revision = RevisionMark{};
        return std::nullopt;
    }
    Users users = read_whole(connection_, context->id);
    const std::optional<CommitId> commit =
        context->revision != 0 ? commit_at(connection_, context->id, context->revision) : std::nullopt;
    read.commit();
    revision = RevisionMark{context->revision, commit};
    return users;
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
    Writer writer_of_rows(connection_, context.id);
    apply_changes(changes, writer_of_rows);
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
    reads.user = [&](const Text& user) -> std::optional<Keys> {
        // Params are not copied: they point into their own storage.
        if (connection_.run(kReadUser, Params().integer(context->id).text(user)).integer(0, 0) == 0)
            return std::nullopt;
        Keys keys;
        const Rows key_rows = connection_.run(kReadUserKeys, Params().integer(context->id).text(user));
        for (int k = 0; k < key_rows.count(); ++k) keys.try_emplace(key_rows.text(k, 0));
        const Rows value_rows = connection_.run(kReadUserValues, Params().integer(context->id).text(user));
        for (int v = 0; v < value_rows.count(); ++v) keys[value_rows.text(v, 0)].insert(value_rows.text(v, 1));
        return keys;
    };
    reads.commit = [&](Revision revision) { return commit_at(connection_, context->id, revision); };
    ContextChanges answer = changes_of(context, from, reads);
    read.commit();
    return answer;
}

ChangeListener::ChangeListener(const ConnectionString& target) : ContextStore(target)
{
    connection_.execute_script("LISTEN userprofile_changes");
}

bool ChangeListener::changed_since(const Text& folded, RevisionMark* from, const Text& writer,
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

bool ChangeListener::wait(const Text& folded, const RevisionMark& from, const Text& writer,
                          std::chrono::steady_clock::time_point deadline)
{
    // Notifications of earlier waits say nothing about this one: what is stored is looked at next.
    (void)connection_.notifications(std::chrono::steady_clock::time_point::min());
    std::optional<std::int64_t> context;
    RevisionMark seen = from;
    if (changed_since(folded, &seen, writer, &context)) return true;
    for (;;) {
        const std::vector<std::string> payloads = connection_.notifications(deadline);
        if (payloads.empty()) return false;
        // Until the context is stored, any commit may be the one that makes it.
        bool ours = !context;
        for (const std::string& payload : payloads) {
            const std::string prefix = std::to_string(context.value_or(0)) + ' ';
            if (context && payload.compare(0, prefix.size(), prefix) == 0) ours = true;
        }
        if (ours && changed_since(folded, &seen, writer, &context)) return true;
    }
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
