// The PostgreSQL data source's store: profiles on a PostgreSQL server, one connection per
// instance, made at the first Load or Save and made again after it was lost, and one more per
// wait running at once, which listens for the commits' notifications.
#ifndef USERPROFILE_POSTGRES_SOURCE_H
#define USERPROFILE_POSTGRES_SOURCE_H

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/postgres/context_store.h"

namespace postgres_source {

class PostgresStore {
public:
    // `target` is the libpq connection string or URI (UTF-8); empty for libpq's defaults
    // (PGHOST, PGDATABASE, ... of the environment).
    explicit PostgresStore(std::string target) : target_(std::move(target)) {}

    std::optional<Users> load(const char* operation, const Text& folded, RevisionMark& revision);
    Committed save(const char* operation, const Text& folded, const Text& context, const ProfileChanges& changes,
                   const CommitId& commit);
    std::optional<Committed> find_commit(const char* operation, const Text& folded, const CommitId& commit);
    ContextChanges changes_since(const char* operation, const Text& folded, const std::optional<RevisionMark>& from,
                                 const Text& writer);
    bool wait(const char* operation, const Text& folded, const RevisionMark& from, const Text& writer,
              std::chrono::steady_clock::time_point deadline);
    bool wait_failed(const std::exception& error);
    bool failed(const std::exception& error);
    bool lost(const std::exception& error);
    std::string label() { return target_.label(); }
    // The server's own messages are masked where they are made; any other text may quote the
    // connection string.
    std::string masked(const char* reason) { return target_.masked(reason); }
    std::vector<Text> stored_contexts();
    void compact();

private:
    ContextStore& store();
    // Runs `work` on the store with retries; a connection found gone at BEGIN, made by an earlier
    // call, is made again once (the server restarted since), since nothing had been sent yet.
    template <class Work>
    void on_store(const char* operation, Work&& work);

    const ConnectionString target_;
    std::unique_ptr<ContextStore> store_;
    // Listening connections for the waits, each used by one wait at a time and kept for the next.
    std::mutex listeners_mutex_;
    std::vector<std::unique_ptr<ChangeListener>> listeners_;
};

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_SOURCE_H
