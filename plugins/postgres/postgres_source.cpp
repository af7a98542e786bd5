#include "plugins/postgres/postgres_source.h"

#include "plugins/common/data_source.h"
#include "plugins/postgres/postgres_trace.h"
#include "plugins/postgres/source_admin.h"
#include "userprofile/data_sources.h"

namespace postgres_source {

bool PostgresStore::load_rows(const char* operation, const Text& folded, Revision& revision, RowSink& sink)
{
    bool found = false;
    on_store(operation, [&](ContextStore& store) { found = store.load_rows(folded, revision, sink); });
    return found;
}

std::optional<Users> PostgresStore::load(const char* operation, const Text& folded, Revision& revision)
{
    std::optional<Users> stored;
    on_store(operation, [&](ContextStore& store) { stored = store.load(folded, revision); });
    return stored;
}

Committed PostgresStore::save(const char* operation, const Text& folded, const Text& context,
                              const ProfileChanges& changes, const Text& writer)
{
    Committed committed;
    on_store(operation, [&](ContextStore& store) { committed = store.save(folded, context, changes, writer); });
    return committed;
}

ContextChanges PostgresStore::changes_since(const char* operation, const Text& folded, std::optional<Revision> from,
                                            const Text& writer)
{
    ContextChanges changes;
    on_store(operation, [&](ContextStore& store) { changes = store.changes_since(folded, from, writer); });
    return changes;
}

bool PostgresStore::wait(const char*, const Text& folded, Revision from, const Text& writer,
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
