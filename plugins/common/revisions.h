// Revisions of a context, as the data sources keep them for stations that share one store: every
// commit raises the context's revision and records which users it touched and which instance
// made it, so that another instance can be told what changed since the revision it holds, and
// an instance can leave out its own commits.
#ifndef USERPROFILE_COMMON_REVISIONS_H
#define USERPROFILE_COMMON_REVISIONS_H

#include <cstdint>
#include <vector>

#include "cf/cf_result.h"

#include "plugins/common/profile_changes.h"
#include "plugins/common/profile_tree.h"

namespace profile_source {

using Revision = std::uint64_t;

// The context's revision before and after one commit; equal when the commit wrote nothing.
struct Committed {
    Revision before = 0;
    Revision after = 0;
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
    Users users;
    std::vector<Text> removed;
};

// Each user the records name, once, in the order first named.
std::vector<TextView> touched_users(const ProfileChanges& changes);

// How many revisions' records a store keeps per context: those of the newest ones. An instance
// that fell further behind is given the whole context. CF_USERPROFILE_KEPT_REVISIONS sets it
// (tests make it small); 1000 otherwise.
std::int64_t kept_revisions();

// A new identifier for one instance, as the revision records name their writer: 8 random units.
Text new_writer_id();

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_REVISIONS_H
