// The PostgreSQL data source's store: profiles on a PostgreSQL server, on the one connection of
// this process to that server (shared_connection.h), made at the first call that needs it and
// made again after it was lost; the waits listen for the commits' notifications on it.
#ifndef USERPROFILE_POSTGRES_SOURCE_H
#define USERPROFILE_POSTGRES_SOURCE_H

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/postgres/context_store.h"
#include "plugins/postgres/shared_connection.h"

namespace postgres_source {

class PostgresStore {
public:
    // `target` is the libpq connection string or URI (UTF-8); empty for libpq's defaults
    // (PGHOST, PGDATABASE, ... of the environment).
    explicit PostgresStore(std::string target) : target_(target), shared_(SharedConnection::of(target)) {}

    std::optional<Users> load(const char* operation, const Text& folded, RevisionMark& revision);
    bool load_rows(const char* operation, const Text& folded, RevisionMark& revision, RowSink& sink);
    std::optional<Users> load_users(const char* operation, const Text& folded, const std::set<Text>& users,
                                    RevisionMark& revision);
    std::optional<std::vector<Text>> user_names(const char* operation, const Text& folded, RevisionMark& revision);
    Committed save(const char* operation, const Text& folded, const Text& context, const ProfileChanges& changes,
                   const CommitId& commit);
    std::optional<Committed> find_commit(const char* operation, const Text& folded, const CommitId& commit);
    ContextChanges changes_since(const char* operation, const Text& folded, const std::optional<RevisionMark>& from,
                                 const Text& writer);
    std::optional<RevisionList> revisions(const char* operation, const Text& folded, Revision after, std::uint32_t last);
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
    // Runs `work` on the shared connection with retries of serialization failures and deadlocks.
    template <class Work>
    void on_store(const char* operation, Work&& work);

    const ConnectionString target_;
    std::shared_ptr<SharedConnection> shared_;
};

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_SOURCE_H
