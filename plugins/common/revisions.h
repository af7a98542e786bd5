// Revisions of a context, as the data sources keep them for stations that share one store: every
// commit raises the context's revision and records which users it touched and which instance
// made it, so that another instance can be told what changed since the revision it holds, and
// an instance can leave out its own commits.
#ifndef USERPROFILE_COMMON_REVISIONS_H
#define USERPROFILE_COMMON_REVISIONS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cf/cf_result.h"

#include "plugins/common/profile_changes.h"
#include "plugins/common/profile_tree.h"

namespace profile_source {

using Revision = std::uint64_t;

// Which commit a revision is: the writer that made it and that writer's own count of its
// commits. A revision number alone is not enough: a store restored from a backup, or a standby
// that took over without the newest commits, hands the same numbers to other commits.
struct CommitId {
    Text writer;
    std::int64_t sequence = 0;
    friend bool operator==(const CommitId&, const CommitId&) = default;
};

// A revision as an instance saw it: its number and the commit stored under it (none for
// revision 0, a context without any).
struct RevisionMark {
    RevisionMark() = default;
    RevisionMark(Revision at, std::optional<CommitId> made) : revision(at), commit(std::move(made)) {}

    Revision revision = 0;
    std::optional<CommitId> commit;
    // The newest commit the asking instance made after `revision`, if any: a store that no
    // longer holds it under that revision lost it.
    Revision own_revision = 0;
    std::optional<CommitId> own_commit;
};

// Thrown by a store's save when the store went away after the commit was sent, so that it
// cannot tell whether the commit was made.
class CommitInDoubt : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when a commit in doubt could not be looked up within the reconnect budget; answered
// RESULT_OUTCOME_UNKNOWN.
class OutcomeUnknown : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The context's revision before and after one commit; equal when the commit wrote nothing.
struct Committed {
    Committed() = default;
    Committed(Revision from, Revision to) : before(from), after(to) {}

    Revision before = 0;
    Revision after = 0;
    // The commit stored under `before`, when the store read it: an instance that saw another
    // one there (or a newer revision) learns that the store went back to an older state.
    std::optional<CommitId> before_commit;
};

// What a store answers about the commits of other instances after a revision.
struct ContextChanges {
    enum class Kind {
        no_context,  // the store does not hold the context
        nothing,     // no other instance's commit touched a user
        users,       // `users` and `removed` hold the touched users
        whole        // `users` holds the whole context: the revision's records are gone
    };
    Kind kind = Kind::nothing;
    Revision revision = 0;  // the context's revision the answer brings the caller to
    std::optional<CommitId> commit;  // the commit stored under `revision`
    Users users;
    std::vector<Text> removed;
};

// A context as a store holds it: its row, its revision, and the newest revision whose records
// are gone.
struct StoredContext {
    std::int64_t id = 0;
    Revision revision = 0;
    Revision pruned_through = 0;
};

// Through which revision the records are gone once `context` takes `revision`: those older than
// the newest kept_revisions() go, one revision's worth each commit, so that the store does not
// grow with the number of commits.
Revision pruned_through_after(const StoredContext& context, Revision revision);

// Whether commits after `from` by other writers than the asking one are stored: none, listed,
// or one of them whole.
enum class Others { none, listed, whole };

// What a store reads, inside one read transaction, to tell what other writers changed of a
// stored context after a revision.
struct ChangeReads {
    std::function<Others(Revision from)> others;
    std::function<Users()> whole;                             // the whole context
    std::function<std::vector<Text>(Revision from)> touched;  // the users other writers' commits after `from` touched
    std::function<std::optional<Keys>(const Text& user)> user;  // nothing when the user is not stored
    std::function<std::optional<CommitId>(Revision revision)> commit;  // nothing when no record is kept
};

// What the commits after `from` (none: the caller holds no revision) not made by the asking
// writer changed of `context` (none: not stored). When the store holds another commit under
// `from` than the caller saw, or none, the caller is given the whole context.
ContextChanges changes_of(const std::optional<StoredContext>& context, const std::optional<RevisionMark>& from,
                          const ChangeReads& reads);

// One look: whether a commit of `context` after `*from` by another writer is stored, another
// commit than the one seen is stored under `*from`, or a context seen stored is gone. `*from` moves on past what was
// found to be only the asking writer's own.
bool changed_after(const std::optional<StoredContext>& context, RevisionMark* from,
                   const std::function<Others(Revision from)>& others,
                   const std::function<std::optional<CommitId>(Revision revision)>& commit);

// `changes` without the records of each user, and of each user's key, that `landed` holds
// exactly alike: what is left of a commit once an earlier one that it was merged with turns
// out to have been made after all.
ProfileChanges without_landed(const ProfileChanges& changes, const ProfileChanges& landed);

// How long a commit whose answer was lost keeps trying to reach the store to learn whether it
// was made: CF_USERPROFILE_RECONNECT_MS, else 30 s.
std::chrono::milliseconds reconnect_budget();

// Each user the records name, once, in the order first named.
std::vector<TextView> touched_users(const ProfileChanges& changes);

// How many revisions' records a store keeps per context: those of the newest ones. An instance
// that fell further behind is given the whole context. CF_USERPROFILE_KEPT_REVISIONS sets it
// (tests make it small); 1000 otherwise.
std::int64_t kept_revisions();

// One kept commit, as the history extension lists it.
struct RevisionRecord {
    Revision revision = 0;
    Text writer_name;             // what the committing station said of itself; empty before it said
    std::int64_t made_at_ms = 0;  // milliseconds since 1970 UTC; 0 when not recorded
    bool whole = false;           // touched too many users to list them
    std::vector<Text> users;      // the users it touched, unless whole
};

// The kept commits of a stored context after a revision, oldest first.
struct RevisionList {
    Revision revision = 0;  // the context's revision now
    bool pruned = false;    // some asked-for commits' records are gone
    std::vector<RevisionRecord> records;
};

// Which commits of `context` a listing after `after` (the newest `last` of them when not 0)
// reads: those after the revision answered; `*pruned` tells that some of them are gone.
Revision listed_after(const StoredContext& context, Revision after, std::uint32_t last, bool* pruned);

// The name the revision records give this process's commits: "user@host program", as this
// station says of itself (nothing proves it).
const Text& writer_name();

// A new identifier for one instance, as the revision records name their writer: 8 random units.
Text new_writer_id();

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_REVISIONS_H
