#include "plugins/postgres/postgres_source.h"

#include <chrono>

#include "plugins/common/data_source.h"
#include "plugins/postgres/postgres_trace.h"
#include "plugins/postgres/source_admin.h"
#include "userprofile/data_sources.h"

namespace postgres_source {

namespace {
// As long as a wait's look at what is stored may take (shared_connection.cpp).
constexpr std::chrono::milliseconds kRecordsBound{10000};
}  // namespace

bool PostgresStore::load_rows(const char* operation, const Text& folded, RevisionMark& revision, RowSink& sink)
{
    bool found = false;
    on_store(operation, [&](ContextStore& store) { found = store.load_rows(folded, revision, sink); });
    return found;
}

std::optional<Users> PostgresStore::load_users(const char* operation, const Text& folded, const std::set<Text>& users,
                                               RevisionMark& revision)
{
    std::optional<Users> found;
    on_store(operation, [&](ContextStore& store) { found = store.load_users(folded, users, revision); });
    return found;
}

std::optional<std::vector<Text>> PostgresStore::user_names(const char* operation, const Text& folded,
                                                          RevisionMark& revision)
{
    std::optional<std::vector<Text>> found;
    on_store(operation, [&](ContextStore& store) { found = store.user_names(folded, revision); });
    return found;
}

std::optional<Users> PostgresStore::load(const char* operation, const Text& folded, RevisionMark& revision)
{
    std::optional<Users> stored;
    on_store(operation, [&](ContextStore& store) { stored = store.load(folded, revision); });
    return stored;
}

Committed PostgresStore::save(const char* operation, const Text& folded, const Text& context,
                              const ProfileChanges& changes, const CommitId& commit)
{
    Committed committed;
    // Whether the last attempt lost its server once the transaction had begun: the server may
    // have committed it before the connection went, and only the commit's record can tell.
    bool in_doubt = false;
    try {
        on_store(operation, [&](ContextStore& store) {
            in_doubt = false;
            try {
                committed = store.save(folded, context, changes, commit);
            } catch (const ServerError& error) {
                in_doubt = error.connection_lost() && !error.nothing_done();
                throw;
            }
        });
    } catch (const ServerError& error) {
        // The shared session dropped the lost connection; the lookup connects again.
        if (!in_doubt) throw;
        throw CommitInDoubt(error.what());
    }
    return committed;
}

std::optional<Committed> PostgresStore::find_commit(const char* operation, const Text& folded, const CommitId& commit)
{
    std::optional<Committed> found;
    on_store(operation, [&](ContextStore& store) { found = store.find_commit(folded, commit); });
    return found;
}

ContextChanges PostgresStore::changes_since(const char* operation, const Text& folded,
                                            const std::optional<RevisionMark>& from, const Text& writer)
{
    ContextChanges changes;
    on_store(operation, [&](ContextStore& store) { changes = store.changes_since(folded, from, writer); });
    return changes;
}

std::optional<RevisionList> PostgresStore::revisions(const char* operation, const Text& folded, Revision after,
                                                    std::uint32_t last)
{
    std::optional<RevisionList> list;
    on_store(operation, [&](ContextStore& store) {
        // A watch reads the records every second, also while nothing wakes it: a frozen server
        // must hold that read no longer than a wait's own look, whatever bound the site gave
        // statements (none at all, it may be).
        const Connection::ShorterAnswers bounded(store.connection(), kRecordsBound);
        list = store.revisions(folded, after, last);
    });
    return list;
}

bool PostgresStore::wait(const char*, const Text& folded, const RevisionMark& from, const Text& writer,
                         std::chrono::steady_clock::time_point deadline)
{
    return shared_->wait(folded, from, writer, deadline);
}

bool PostgresStore::wait_failed(const std::exception& error)
{
    return dynamic_cast<const ServerError*>(&error) != nullptr;
}

// A connection that went away was dropped where it failed; the next call connects again.
bool PostgresStore::failed(const std::exception& error)
{
    return dynamic_cast<const ServerError*>(&error) != nullptr;
}

bool PostgresStore::lost(const std::exception& error)
{
    const auto* server = dynamic_cast<const ServerError*>(&error);
    return server != nullptr && server->connection_lost();
}

std::vector<Text> PostgresStore::stored_contexts()
{
    return postgres_source::stored_contexts(target_);
}

void PostgresStore::compact()
{
    compact_tables(target_);
}

template <class Work>
void PostgresStore::on_store(const char* operation, Work&& work)
{
    const auto retrying = [&](const ServerError& error, int attempt) {
        trace::retry(operation, target_.label().c_str(), error.sqlstate().c_str(), attempt);
    };
    shared_->use([&](ContextStore& store) { with_retries([&] { work(store); }, retrying); });
}

}  // namespace postgres_source

// The creation string is a libpq connection string or postgresql:// URI. The server is reached
// by the first Load or Save, so that a station starts even while the server is away.
constinit const profile_source::SourceDefinition profile_source::this_source{
    &CLSID_UserProfilePostgresSource, "CUserProfilePostgresSource", "UserProfilePostgres", "%1, server %2: %3",
    profile_source::DataSource<postgres_source::PostgresStore>::create};
