/*
 * Stores each context as rows in three tables (users, their keys, the keys' values) beside a log
 * of numbered revisions and the users each one touched. A load, look or save opens one
 * Transaction, checks the schema version in it, turns the folded name into a StoredContext and
 * works with that row's id from there on. Statements are prepared once and run through short-lived
 * Query objects, which reset them at the end of their scope. Saves pass through Writer and then
 * record_revision; reads either go through read_at_revision or hand small callbacks to the shared
 * revision logic. The private helpers that take a context id open no transaction and count on
 * their caller's.
 */
#include "plugins/sqlite/context_store.h"

#include <exception>

#include "plugins/sqlite/schema.h"

namespace sqlite_source {

// The header declares database_ before the statements, so the file is open and its schema up to
// date by the time they are prepared, and the connection outlives them. Each Statement has one set
// of bindings and one position: two live Query objects on the same member would disturb each
// other, which is why many queries below stand in blocks of their own.
ContextStore::ContextStore(const std::string& file, const Bounds& bounds)
    : database_(file, bounds),
      find_context_(database_, "SELECT id, revision, pruned_through FROM contexts WHERE folded_name = ?1"),
      read_users_(database_, "SELECT user_name FROM users WHERE context_id = ?1 ORDER BY user_name"),
      read_keys_(database_, "SELECT user_name, key_name FROM user_keys WHERE context_id = ?1 ORDER BY user_name, key_name"),
      read_values_(database_, "SELECT user_name, key_name, value_text FROM key_values WHERE context_id = ?1 "
                   "ORDER BY user_name, key_name, value_text"),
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
                         "(SELECT 1 FROM user_keys WHERE context_id = ?1 AND user_name = ?2)"),
      clear_values_(database_, "DELETE FROM key_values WHERE context_id = ?1"),
      clear_keys_(database_, "DELETE FROM user_keys WHERE context_id = ?1"),
      clear_users_(database_, "DELETE FROM users WHERE context_id = ?1"),
      raise_revision_(database_, "UPDATE contexts SET revision = ?2, pruned_through = ?3 WHERE id = ?1"),
      add_revision_(database_,
                    "INSERT INTO revisions(context_id, revision, writer, made_at, whole, sequence, writer_name) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
      add_revision_user_(database_, "INSERT OR IGNORE INTO revision_users(context_id, revision, user_name) VALUES(?1, ?2, ?3)"),
      prune_revision_users_(database_, "DELETE FROM revision_users WHERE context_id = ?1 AND revision <= ?2"),
      // The record at pruned_through stays: it tells which commit that revision is.
      prune_revisions_(database_, "DELETE FROM revisions WHERE context_id = ?1 AND revision < ?2"),
      others_since_(database_,
                    "SELECT count(*), max(whole) FROM revisions WHERE context_id = ?1 AND revision > ?2 AND writer <> ?3"),
      users_since_(database_,
                   "SELECT DISTINCT u.user_name FROM revisions r JOIN revision_users u "
                   "ON u.context_id = r.context_id AND u.revision = r.revision "
                   "WHERE r.context_id = ?1 AND r.revision > ?2 AND r.writer <> ?3"),
      read_user_(database_, "SELECT 1 FROM users WHERE context_id = ?1 AND user_name = ?2"),
      read_user_keys_(database_, "SELECT key_name FROM user_keys WHERE context_id = ?1 AND user_name = ?2"),
      read_user_values_(database_,
                        "SELECT key_name, value_text FROM key_values WHERE context_id = ?1 AND user_name = ?2"),
      commit_at_(database_, "SELECT writer, sequence FROM revisions WHERE context_id = ?1 AND revision = ?2"),
      find_commit_(database_,
                   "SELECT r.revision FROM contexts c JOIN revisions r ON r.context_id = c.id "
                   "WHERE c.folded_name = ?1 AND r.writer = ?2 AND r.sequence = ?3"),
      list_revisions_(database_,
                      "SELECT revision, writer_name, made_at, whole FROM revisions WHERE context_id = ?1 AND revision > ?2 "
                      "ORDER BY revision"),
      revision_users_(database_,
                      "SELECT user_name FROM revision_users WHERE context_id = ?1 AND revision = ?2 ORDER BY user_name")
{
}

// Matches the folded name byte for byte. The upsert's conflict rule on folded_name means at most
// one row can answer, so a single step is enough.
std::optional<StoredContext> ContextStore::find_context(const Text& folded)
{
    Query query(find_context_);
    query.bind(1, folded);
    if (!query.next()) return std::nullopt;
    return StoredContext{query.integer(0), static_cast<Revision>(query.integer(1)),
                         static_cast<Revision>(query.integer(2))};
}

// Sums up in one row what other writers committed after `from`. Say `from` is 5, revision 6 is the
// writer's own, 7 is another's with a user list and 8 another's recorded as whole: the count is 2
// and the maximum 1, so the answer is whole. Without 8 the count is 1, the maximum 0, and the
// answer is listed.
Others ContextStore::others_since(std::int64_t context, Revision from, const Text& writer)
{
    Query others(others_since_);
    others.bind(1, context).bind(2, static_cast<std::int64_t>(from)).bind(3, writer);
    // An aggregate gives a row even when nothing matches, with a count of 0 and NULL for
    // max(whole). The count is therefore tested before the maximum is looked at.
    if (!others.next() || others.integer(0) == 0) return Others::none;
    return others.integer(1) != 0 ? Others::whole : Others::listed;
}

// The changes of one save, each a statement within the save's transaction.
class ContextStore::Writer final : public ChangeWriter {
public:
    Writer(ContextStore& store, std::int64_t context) : store_(store), context_(context) {}

    // The views are bound without a copy, so their text must stay put until the statement has run;
    // the temporary Query binds, runs and resets within this one expression. OR IGNORE makes
    // putting a user who is already there a no-op.
    void put_user(TextView user) override { Query(store_.add_user_).bind(1, context_).bind(2, user).run(); }
    // The user has to be put first. Foreign keys are off on this connection, so a key without its
    // user row would be accepted: read_whole would then show that user while read_user would not
    // find it.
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
    // Takes the key with its values but leaves the user row, even if this was the user's last key.
    // Removing a user left without keys is the separate step drop_user.
    void remove_key(TextView user, TextView key) override
    {
        Query(store_.remove_key_values_).bind(1, context_).bind(2, user).bind(3, key).run();
        Query(store_.remove_key_).bind(1, context_).bind(2, user).bind(3, key).run();
    }
    // Leaves the key in place even when its last value goes, since a key without values is a valid
    // state; drop_key is what removes it.
    void remove_value(TextView user, TextView key, TextView value) override
    {
        Query(store_.remove_value_).bind(1, context_).bind(2, user).bind(3, key).bind(4, value).run();
    }
    // Deletes the user only if no key row is left, so emptied keys have to be dropped before their
    // user. With one key remaining the statement matches nothing and the user stays.
    void drop_user(TextView user) override { Query(store_.remove_empty_user_).bind(1, context_).bind(2, user).run(); }
    // Conditional counterpart of remove_key. For a key with two values, calling this after one was
    // removed does nothing; after both are removed the key row goes.
    void drop_key(TextView user, TextView key) override
    {
        Query(store_.remove_empty_key_).bind(1, context_).bind(2, user).bind(3, key).run();
    }
    // Empties the context but keeps its contexts row and revision log, so the id and the revision
    // numbering carry on.
    void clear_context() override
    {
        Query(store_.clear_values_).bind(1, context_).run();
        Query(store_.clear_keys_).bind(1, context_).run();
        Query(store_.clear_users_).bind(1, context_).run();
    }

private:
    ContextStore& store_;
    std::int64_t context_;
};

// The rows come in primary-key order, so those of one user (and of one key) come together: the
// user and key of the row before are found again without a lookup.
Users ContextStore::read_whole(std::int64_t context)
{
    Users users;
    {
        // The blobs are sorted by their bytes, which is not the order of the 16-bit units: U+0100
        // is stored as 00 01 and comes before U+0041, stored as 41 00. The end position is only a
        // hint, so a wrong one costs a search and not a misplaced entry.
        Query query(read_users_);
        query.bind(1, context);
        while (query.next()) users.try_emplace(users.end(), query.text(0));
    }
    {
        Query query(read_keys_);
        query.bind(1, context);
        auto user = users.end();
        while (query.next()) {
            // Comparing the cell in place avoids building a Text for each row; the name is copied
            // only when the user changes. The end iterator stands for "no user yet" at the first
            // row.
            if (user == users.end() || !query.holds(0, user->first)) user = users.try_emplace(query.text(0)).first;
            user->second.try_emplace(user->second.end(), query.text(1));
        }
    }
    {
        Query query(read_values_);
        query.bind(1, context);
        auto user = users.end();
        // Has no value until the first row sets it. It is read only when same_user holds, which
        // needs an earlier row of that user, so the order of the tests below matters.
        Keys::iterator key;
        while (query.next()) {
            const bool same_user = user != users.end() && query.holds(0, user->first);
            if (!same_user) user = users.try_emplace(query.text(0)).first;
            // A new user forces a new lookup even when the key name is the same. For the rows (A,
            // x) and (B, x), the old iterator still points into A's keys, and B's value would land
            // there.
            if (!same_user || !query.holds(1, key->first)) key = user->second.try_emplace(query.text(1)).first;
            key->second.insert(key->second.end(), query.text(2));
        }
    }
    return users;
}

// Names the commit behind a revision number, which lets a mark be compared by more than its
// number. Gives nothing when no record of that revision is kept.
std::optional<CommitId> ContextStore::commit_at(std::int64_t context, Revision revision)
{
    Query query(commit_at_);
    query.bind(1, context).bind(2, static_cast<std::int64_t>(revision));
    if (!query.next()) return std::nullopt;
    return CommitId{query.text(0), query.integer(1)};
}

namespace {

// One of a context's three tables, read a row ahead. The row's cells are taken once per step:
// each call into the connection takes its mutex.
class Cursor final : public TableCursor {
public:
    // `columns` must be the number of columns the statement selects, and no more than cells_ has
    // room for. The first row is fetched here, so more() and at() can be used straight away.
    Cursor(Statement& statement, std::int64_t context, int columns) : query_(statement), columns_(columns)
    {
        query_.bind(1, context);
        Cursor::step();
    }
    bool more() const override { return more_; }
    // The cells are views into SQLite's own memory and last only until the next step or the reset
    // of the statement. Whoever needs a cell beyond that has to copy it first.
    void step() override
    {
        more_ = query_.next();
        if (more_)
            for (int column = 0; column < columns_; ++column) cells_[column] = query_.bytes(column);
    }
    // Meaningful only while more() is true; after the last row the array still holds the views of
    // a row that is gone.
    std::string_view at(int column) const override { return cells_[column]; }

private:
    Query query_;
    const int columns_;
    bool more_ = false;
    std::string_view cells_[3];
};

// Query::bytes hands out raw bytes without the length check that Query::text makes. This is passed
// along with the cursors so that a cell which is not whole 16-bit units is reported with the same
// message.
[[noreturn]] void odd_length()
{
    throw DatabaseError("a stored text has an odd number of bytes");
}

}  // namespace

// The three tables side by side, each in its primary key's order.
void ContextStore::hand_over_whole(std::int64_t context, RowSink& sink)
{
    // Three statements stand open on one connection at the same time, which works because each
    // table has its own Statement. The cursors are reset on leaving, before read_at_revision
    // commits.
    Cursor users(read_users_, context, 1);
    Cursor keys(read_keys_, context, 2);
    Cursor values(read_values_, context, 3);
    hand_over(users, keys, values, sink, odd_length);
}

// Runs `read` between BEGIN and COMMIT, so the content, the revision and its commit all belong to
// the same state of the file. The callback's result decides the return type: Users for load, bool
// for load_rows.
template <class Read>
auto ContextStore::read_at_revision(const Text& folded, RevisionMark& revision, Read read)
    -> std::optional<decltype(read(std::declval<const StoredContext&>()))>
{
    Transaction snapshot(database_, Transaction::Kind::read);
    // Checked inside the snapshot as well as at opening, because another host may have changed the
    // shared file's schema in the meantime.
    check_schema_version(database_);
    const std::optional<StoredContext> context = find_context(folded);
    if (!context) {
        snapshot.commit();
        revision = RevisionMark{};
        return std::nullopt;
    }
    auto answer = read(*context);
    // Revision 0 means that no commit has been recorded, so there is no record to look for.
    const std::optional<CommitId> commit = context->revision != 0 ? commit_at(context->id, context->revision) : std::nullopt;
    snapshot.commit();
    // Set only after COMMIT has succeeded: if anything above throws, the caller's mark is as it
    // was.
    revision = RevisionMark{context->revision, commit};
    return answer;
}

// The lambda returns true merely to fill the optional, so the result tells whether the context is
// stored, even if it has no rows. Rows reach the sink before COMMIT, so an exception can follow
// after some were handed over.
bool ContextStore::load_rows(const Text& folded, RevisionMark& revision, RowSink& sink)
{
    return read_at_revision(folded, revision, [&](const StoredContext& context) {
               hand_over_whole(context.id, sink);
               return true;
           })
        .has_value();
}

std::optional<Users> ContextStore::load(const Text& folded, RevisionMark& revision)
{
    return read_at_revision(folded, revision, [&](const StoredContext& context) { return read_whole(context.id); });
}

// Joins by folded name, so an unknown context and an unknown commit both give nothing, as does a
// commit whose record has been pruned.
std::optional<Committed> ContextStore::find_commit(const Text& folded, const CommitId& commit)
{
    Transaction read(database_, Transaction::Kind::read);
    check_schema_version(database_);
    Query query(find_commit_);
    query.bind(1, folded).bind(2, commit.writer).bind(3, commit.sequence);
    std::optional<Committed> found;
    if (query.next()) {
        const auto revision = static_cast<Revision>(query.integer(0));
        // A save raises the revision by exactly one, so the state before it is the number below: a
        // commit recorded as 8 was made on 7.
        found = Committed{revision - 1, revision};
    }
    read.commit();
    return found;
}

// Expects the context as it was before this save and the next revision number, within the save's
// write transaction. Raises the number, prunes old records, then adds the new one with its user
// list.
void ContextStore::record_revision(const StoredContext& context, Revision revision, const ProfileChanges& changes,
                                   const CommitId& commit)
{
    const std::vector<TextView> users = touched_users(changes);
    // A cleared context touched users it does not name.
    const bool whole = users.size() > kListedUsers || clears_context(changes);
    // Kept for display: the queries here order and select revisions by number and not by this
    // time, so a clock set back does not disturb them.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto id = static_cast<std::int64_t>(revision);
    const Revision pruned = pruned_through_after(context, revision);
    Query(raise_revision_).bind(1, context.id).bind(2, id).bind(3, static_cast<std::int64_t>(pruned)).run();
    if (pruned > context.pruned_through) {
        // The two bounds differ on purpose. With `pruned` at 40, user lists up to and including 40
        // go, but only the records up to 39, so commit_at can still name the commit of revision
        // 40.
        Query(prune_revision_users_).bind(1, context.id).bind(2, static_cast<std::int64_t>(pruned)).run();
        Query(prune_revisions_).bind(1, context.id).bind(2, static_cast<std::int64_t>(pruned)).run();
    }
    Query(add_revision_)
        .bind(1, context.id)
        .bind(2, id)
        .bind(3, commit.writer)
        .bind(4, static_cast<std::int64_t>(now.count()))
        .bind(5, std::int64_t{whole ? 1 : 0})
        .bind(6, commit.sequence)
        .bind(7, TextView(writer_name()))
        .run();
    // A whole revision gets no user rows; others_since reports it through its flag and revisions()
    // does not look for its list.
    if (!whole)
        for (const TextView user : users) Query(add_revision_user_).bind(1, context.id).bind(2, id).bind(3, user).run();
}

Committed ContextStore::save(const Text& folded, const Text& name, const ProfileChanges& changes, const CommitId& commit)
{
    // Declared outside the block so that the failure outlives the Transaction. The block has to
    // end first: find_commit begins a transaction of its own, and SQLite does not nest them.
    std::exception_ptr failed_at_commit;
    {
        // The write lock is held before the revision is read, so two hosts cannot both read 7 and
        // both record 8.
        Transaction write(database_, Transaction::Kind::write);
        check_schema_version(database_);
        // Looked up before the upsert, since afterwards a new context could not be told from one
        // that was already there.
        const std::optional<StoredContext> before = find_context(folded);
        Query(put_context_).bind(1, folded).bind(2, name).run();
        // The upsert changes only the name of an existing row, so `before` still holds its id and
        // revision. Only a new row has to be read back, for the id SQLite gave it.
        const std::optional<StoredContext> found = before ? before : find_context(folded);
        if (!found) throw DatabaseError("the context row vanished inside its own transaction");
        Writer writer_of_rows(*this, found->id);
        apply_changes(changes, writer_of_rows);
        // Starts out as "nothing changed". A stored context at revision 7 gives 7 and 7 for empty
        // changes, and 7 and 8 otherwise; a context created here gets a revision even when
        // `changes` is empty.
        Committed committed{found->revision, found->revision};
        if (found->revision != 0) committed.before_commit = commit_at(found->id, found->revision);
        if (!before || !changes.empty()) {
            committed.after = found->revision + 1;
            record_revision(*found, committed.after, changes, commit);
        }
        // Only COMMIT is guarded. A failure in an earlier statement leaves through the
        // Transaction's destructor, which rolls everything back, so there is no doubt about its
        // outcome.
        try {
            write.commit();
            return committed;
        } catch (const DatabaseError&) {
            // Without a new revision there is no record to look up, so the failure goes straight
            // to the caller.
            if (committed.after == committed.before) throw;
            failed_at_commit = std::current_exception();
        }
    }  // rolled back here when COMMIT left it open
    // What the file holds tells whether the commit was made before the failure came.
    std::optional<Committed> made;
    // Looks for the writer and sequence of this very save, so a caller must not use the same
    // CommitId for two different saves, or an older one could be taken for this one.
    try {
        made = find_commit(folded, commit);
    } catch (const DatabaseError&) {
        // The file cannot be read either: the failure at COMMIT is the one to report.
    }
    if (made) return *made;
    // Reached only through the handler above, so the pointer is set; rethrowing a null one would
    // be undefined.
    std::rethrow_exception(failed_at_commit);
}

// The first query tells a user who is not stored (nothing) from one stored without keys (an empty
// Keys). The three reads agree with each other only inside the caller's transaction.
std::optional<Keys> ContextStore::read_user(std::int64_t context, const Text& user)
{
    {
        Query query(read_user_);
        query.bind(1, context).bind(2, user);
        if (!query.next()) return std::nullopt;
    }
    Keys keys;
    {
        Query query(read_user_keys_);
        query.bind(1, context).bind(2, user);
        while (query.next()) keys.try_emplace(query.text(0));
    }
    // Keys were entered from their own table first, so a key without values appears with an empty
    // set instead of being lost.
    Query query(read_user_values_);
    query.bind(1, context).bind(2, user);
    while (query.next()) keys[query.text(0)].insert(query.text(1));
    return keys;
}

// Names that are not stored are simply absent from the result. An empty `users` gives an empty
// map, still with the context's revision.
std::optional<Users> ContextStore::load_users(const Text& folded, const std::set<Text>& users, RevisionMark& revision)
{
    return read_at_revision(folded, revision, [&](const StoredContext& context) {
        Users found;
        for (const Text& name : users)
            if (std::optional<Keys> keys = read_user(context.id, name)) found.emplace(name, std::move(*keys));
        return found;
    });
}

std::optional<std::vector<Text>> ContextStore::user_names(const Text& folded, RevisionMark& revision)
{
    return read_at_revision(folded, revision, [&](const StoredContext& context) {
        std::vector<Text> names;
        Query query(read_users_);
        query.bind(1, context.id);
        while (query.next()) names.push_back(query.text(0));
        return names;
    });
}

// Supplies the reads as callbacks, so that changes_of runs only those its decision needs. They
// dereference `context` and capture locals by reference: they may be called only when the context
// was found, and not after this function returns.
ContextChanges ContextStore::changes_since(const Text& folded, const std::optional<RevisionMark>& from,
                                           const Text& writer)
{
    Transaction read(database_, Transaction::Kind::read);
    check_schema_version(database_);
    const std::optional<StoredContext> context = find_context(folded);
    ChangeReads reads;
    reads.others = [&](Revision after) { return others_since(context->id, after, writer); };
    reads.whole = [&] { return read_whole(context->id); };
    // DISTINCT gives a user touched by revisions 6 and 8 just once. Whole revisions have no user
    // rows, so this list is complete only when others_since answers listed.
    reads.touched = [&](Revision after) {
        std::vector<Text> touched;
        Query query(users_since_);
        query.bind(1, context->id).bind(2, static_cast<std::int64_t>(after)).bind(3, writer);
        while (query.next()) touched.push_back(query.text(0));
        return touched;
    };
    reads.user = [&](const Text& user) { return read_user(context->id, user); };
    reads.commit = [&](Revision revision) { return commit_at(context->id, revision); };
    // Must come before COMMIT: the callbacks read the file while this runs, and all of them have
    // to see the same revision.
    ContextChanges answer = changes_of(context, from, reads);
    read.commit();
    return answer;
}

std::optional<RevisionList> ContextStore::revisions(const Text& folded, Revision after, std::uint32_t last)
{
    Transaction read(database_, Transaction::Kind::read);
    check_schema_version(database_);
    const std::optional<StoredContext> context = find_context(folded);
    if (!context) {
        read.commit();
        return std::nullopt;
    }
    RevisionList list;
    list.revision = context->revision;
    // Settles where the listing starts from `after`, `last` and what has been pruned, and fills
    // list.pruned. The start itself is excluded: with `from` at 4 the first record listed is 5.
    const Revision from = listed_after(*context, after, last, &list.pruned);
    {
        Query query(list_revisions_);
        query.bind(1, context->id).bind(2, static_cast<std::int64_t>(from));
        while (query.next()) {
            RevisionRecord record;
            record.revision = static_cast<Revision>(query.integer(0));
            record.writer_name = query.text(1);
            record.made_at_ms = query.integer(2);
            record.whole = query.integer(3) != 0;
            list.records.push_back(std::move(record));
        }
    }
    // A second pass fills in the users once the query over the records has been reset. Whole
    // records are skipped and keep an empty list, so a reader has to check `whole` before taking
    // empty to mean that no user was touched.
    for (RevisionRecord& record : list.records) {
        if (record.whole) continue;
        Query query(revision_users_);
        query.bind(1, context->id).bind(2, static_cast<std::int64_t>(record.revision));
        while (query.next()) record.users.push_back(query.text(0));
    }
    read.commit();
    return list;
}

// Answers from the revision log alone and loads no profile rows, which keeps repeated looks cheap.
// Commits made by `writer` are left out by the query in others_since.
bool ContextStore::changed_since(const Text& folded, RevisionMark* from, const Text& writer)
{
    Transaction read(database_, Transaction::Kind::read);
    check_schema_version(database_);
    const std::optional<StoredContext> context = find_context(folded);
    // The callbacks dereference `context`, so they may run only when it was found, and they need
    // the transaction to be still open.
    const bool changed = changed_after(
        context, from, [&](Revision after) { return others_since(context->id, after, writer); },
        [&](Revision revision) { return commit_at(context->id, revision); });
    read.commit();
    return changed;
}

}  // namespace sqlite_source
