// The stored contexts of one server database: a context is found by its folded name and read or
// changed in one transaction.
#ifndef USERPROFILE_POSTGRES_CONTEXT_STORE_H
#define USERPROFILE_POSTGRES_CONTEXT_STORE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "plugins/common/profile_changes.h"
#include "plugins/common/profile_rows.h"
#include "plugins/common/revisions.h"
#include "plugins/postgres/connection.h"

namespace postgres_source {

class ContextStore {
public:
    // Connects and brings the schema up to date; throws ServerError.
    explicit ContextStore(const ConnectionString& target);

    // The context stored under `folded`, read in one snapshot with its revision; nothing when
    // the server has never stored it.
    std::optional<Users> load(const Text& folded, RevisionMark& revision);
    // The same handed to `sink`, read in the same snapshot; false when the server has never
    // stored the context. Stops where the sink refuses.
    bool load_rows(const Text& folded, RevisionMark& revision, RowSink& sink);
    // In one snapshot: the stored users named exactly `users`, with the context's revision;
    // nothing when the server has never stored the context. Reads no other user's rows.
    std::optional<Users> load_users(const Text& folded, const std::set<Text>& users, RevisionMark& revision);
    // In one snapshot: the stored users' names alone, with the context's revision; nothing when
    // the server does not hold the context.
    std::optional<std::vector<Text>> user_names(const Text& folded, RevisionMark& revision);
    // In one transaction that holds the context's row lock from its first write on: finds or
    // creates the context under `folded`, names it `name`, applies `changes` and records them as
    // the next revision, made by `writer` (the records beyond the newest kept_revisions() go),
    // and notifies the waiting stations as it commits. Commits of one context from many
    // stations take turns, each on top of all those before it. A commit that changes nothing
    // of a stored context is no revision.
    Committed save(const Text& folded, const Text& name, const ProfileChanges& changes, const CommitId& commit);
    // The revision recorded as `commit`, if the server holds it.
    std::optional<Committed> find_commit(const Text& folded, const CommitId& commit);
    // In one snapshot: what the commits after `from` not made by `writer` changed.
    ContextChanges changes_since(const Text& folded, const std::optional<RevisionMark>& from, const Text& writer);
    // In one read transaction: the kept revision records of the context after `after` (the
    // newest `last` of them when not 0); nothing when the store does not hold the context.
    std::optional<RevisionList> revisions(const Text& folded, Revision after, std::uint32_t last);

    bool lost() const noexcept { return connection_.lost(); }

    // Listens for the commits' notifications on this connection from now on.
    void listen();
    // Whether a commit after `*from` not by `writer` (or another commit under `*from`) is stored;
    // `*from` moves on past the writer's own. `context` receives the context's id when it is
    // stored. Reads nothing of the context itself.
    bool changed_since(const Text& folded, RevisionMark* from, const Text& writer, std::optional<std::int64_t>* context);
    Connection& connection() noexcept { return connection_; }

protected:
    Connection connection_;
};

// Users touched by more than this many are not listed: the revision is recorded as whole, and
// a station behind it is given the whole context, which costs no more than reading them all.
inline constexpr std::size_t kListedUsers = 1000;

// The channel of the commits' notifications.
inline constexpr const char* kChangeChannel = "userprofile_changes";

// Runs `attempt` until it succeeds, at most kAttempts times while it fails with a serialization
// failure or deadlock, with a growing random pause between; `retrying(error, attempt)` is told
// of each retry. Any other failure, and the last retryable one, is thrown on.
inline constexpr int kAttempts = 8;
void with_retries(const std::function<void()>& attempt,
                  const std::function<void(const ServerError&, int)>& retrying);

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_CONTEXT_STORE_H
