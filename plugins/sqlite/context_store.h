// The stored contexts of one database file: a context is found by its folded name and read or
// changed in one transaction.
#ifndef USERPROFILE_SQLITE_CONTEXT_STORE_H
#define USERPROFILE_SQLITE_CONTEXT_STORE_H

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <chrono>

#include "plugins/common/profile_changes.h"
#include "plugins/common/profile_rows.h"
#include "plugins/common/revisions.h"
#include "plugins/sqlite/database.h"

namespace sqlite_source {

using namespace profile_source;

class ContextStore {
public:
    ContextStore(const std::string& file, const Bounds& bounds);

    // The context stored under `folded`, read in one read transaction with its revision;
    // nothing when the file has never stored it.
    std::optional<Users> load(const Text& folded, RevisionMark& revision);
    // The same handed to `sink` as it is read, in the same read transaction; false when the file
    // has never stored the context. Stops where the sink refuses.
    bool load_rows(const Text& folded, RevisionMark& revision, RowSink& sink);
    // In one read transaction: the stored users named exactly `users`, with the context's revision;
    // nothing when the file has never stored the context. Reads no other user's rows.
    std::optional<Users> load_users(const Text& folded, const std::set<Text>& users, RevisionMark& revision);
    // In one read transaction: the stored users' names alone, with the context's revision;
    // nothing when the file has never stored the context.
    std::optional<std::vector<Text>> user_names(const Text& folded, RevisionMark& revision);
    // In one write transaction: finds or creates the context under `folded`, names it `name`,
    // applies `changes` and records them as the next revision, made by `writer`; the records
    // beyond the newest kept_revisions() go. Readers see the context before or after, never in
    // between. A commit that changes nothing of a stored context is no revision.
    // A failure at COMMIT itself is looked up: a commit found made is answered as made.
    Committed save(const Text& folded, const Text& name, const ProfileChanges& changes, const CommitId& commit);
    // The revision recorded as `commit`, if the file holds it.
    std::optional<Committed> find_commit(const Text& folded, const CommitId& commit);
    // In one read transaction: what the commits after `from` not made by `writer` changed.
    ContextChanges changes_since(const Text& folded, const std::optional<RevisionMark>& from, const Text& writer);
    // One look, in one read transaction: whether the file holds a commit of the context after
    // `*from` not made by `writer`, or another commit under `*from`. `*from` moves on past what
    // was found to be only the writer's own, so that the next look starts there.
    bool changed_since(const Text& folded, RevisionMark* from, const Text& writer);
    // In one read transaction: the kept revision records of the context after `after` (the
    // newest `last` of them when not 0); nothing when the file does not hold the context.
    std::optional<RevisionList> revisions(const Text& folded, Revision after, std::uint32_t last);
    // Whether another file has taken the name of the one this store opened (Database::replaced).
    bool replaced() const noexcept { return database_.replaced(); }

private:
    class Writer;
    std::optional<StoredContext> find_context(const Text& folded);
    // What `read` takes from the context stored under `folded`, with the revision (and its
    // commit) that it is at, in one snapshot; nothing, and no revision, when none is stored.
    template <class Read>
    auto read_at_revision(const Text& folded, RevisionMark& revision, Read read)
        -> std::optional<decltype(read(std::declval<const StoredContext&>()))>;
    Users read_whole(std::int64_t context);
    std::optional<Keys> read_user(std::int64_t context, const Text& user);
    void hand_over_whole(std::int64_t context, RowSink& sink);
    Others others_since(std::int64_t context, Revision from, const Text& writer);
    std::optional<CommitId> commit_at(std::int64_t context, Revision revision);
    void record_revision(const StoredContext& context, Revision revision, const ProfileChanges& changes,
                         const CommitId& commit);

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
    Statement clear_values_;
    Statement clear_keys_;
    Statement clear_users_;
    Statement raise_revision_;
    Statement add_revision_;
    Statement add_revision_user_;
    Statement prune_revision_users_;
    Statement prune_revisions_;
    Statement others_since_;
    Statement users_since_;
    Statement read_user_;
    Statement read_user_keys_;
    Statement read_user_values_;
    Statement commit_at_;
    Statement find_commit_;
    Statement list_revisions_;
    Statement revision_users_;
};

// Users touched by more than this many are not listed: the revision is recorded as whole, and
// an instance behind it is given the whole context, which costs no more than reading them all.
inline constexpr std::size_t kListedUsers = 1000;

}  // namespace sqlite_source

#endif  // USERPROFILE_SQLITE_CONTEXT_STORE_H
