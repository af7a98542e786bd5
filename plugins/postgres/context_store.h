// The stored contexts of one server database: a context is found by its folded name and read or
// changed in one transaction.
#ifndef USERPROFILE_POSTGRES_CONTEXT_STORE_H
#define USERPROFILE_POSTGRES_CONTEXT_STORE_H

#include <cstdint>
#include <functional>
#include <optional>

#include "plugins/common/profile_changes.h"
#include "plugins/postgres/connection.h"

namespace postgres_source {

class ContextStore {
public:
    // Connects and brings the schema up to date; throws ServerError.
    explicit ContextStore(const ConnectionString& target);

    // The context stored under `folded`, read in one snapshot; nothing when the server has never
    // stored it.
    std::optional<Users> load(const Text& folded);
    // In one transaction that holds the context's row lock from its first write on: finds or
    // creates the context under `folded`, names it `name` and applies `changes`. Commits of one
    // context from many stations take turns, each on top of all those before it.
    void save(const Text& folded, const Text& name, const ProfileChanges& changes);

    bool lost() const noexcept { return connection_.lost(); }

private:
    Connection connection_;
};

// Runs `attempt` until it succeeds, at most kAttempts times while it fails with a serialization
// failure or deadlock, with a growing random pause between; `retrying(error, attempt)` is told
// of each retry. Any other failure, and the last retryable one, is thrown on.
inline constexpr int kAttempts = 8;
void with_retries(const std::function<void()>& attempt,
                  const std::function<void(const ServerError&, int)>& retrying);

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_CONTEXT_STORE_H
