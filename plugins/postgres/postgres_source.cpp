#include "plugins/postgres/postgres_source.h"

#include "plugins/common/data_source.h"
#include "plugins/postgres/postgres_trace.h"
#include "plugins/postgres/source_admin.h"
#include "userprofile/data_sources.h"

namespace postgres_source {
namespace {

constexpr std::size_t kKeptWaitConnections = 4;

}  // namespace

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
        if (!in_doubt) throw;
        store_.reset();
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

bool PostgresStore::wait(const char*, const Text& folded, const RevisionMark& from, const Text& writer,
                         std::chrono::steady_clock::time_point deadline)
{
    std::unique_ptr<ChangeListener> listener;
    {
        const std::lock_guard<std::mutex> lock(listeners_mutex_);
        if (!listeners_.empty()) {
            listener = std::move(listeners_.back());
            listeners_.pop_back();
        }
    }
    bool changed = false;
    if (!listener) {
        listener = std::make_unique<ChangeListener>(target_);
        changed = listener->wait(folded, from, writer, deadline);
    } else {
        // A listener kept from an earlier wait may have lost its session since (the server
        // restarted): it is made again once. Any other failure drops it with the exception.
        try {
            changed = listener->wait(folded, from, writer, deadline);
        } catch (const ServerError& error) {
            if (!error.connection_lost()) throw;
            listener = std::make_unique<ChangeListener>(target_);
            changed = listener->wait(folded, from, writer, deadline);
        }
    }
    // A few are kept for the next waits; more than that were for a crowd of waits that is over.
    const std::lock_guard<std::mutex> lock(listeners_mutex_);
    if (listeners_.size() < kKeptWaitConnections) listeners_.push_back(std::move(listener));
    return changed;
}

bool PostgresStore::wait_failed(const std::exception& error)
{
    return dynamic_cast<const ServerError*>(&error) != nullptr;
}

// A connection that went away is made again by the next call; one that only had a statement
// refused stays.
bool PostgresStore::failed(const std::exception& error)
{
    const auto* server = dynamic_cast<const ServerError*>(&error);
    if (server == nullptr) return false;
    if (server->connection_lost() || (store_ && store_->lost())) store_.reset();
    return true;
}

bool PostgresStore::lost(const std::exception& error)
{
    const auto* server = dynamic_cast<const ServerError*>(&error);
    if (server == nullptr || !server->connection_lost()) return false;
    store_.reset();
    return true;
}

std::vector<Text> PostgresStore::stored_contexts()
{
    return postgres_source::stored_contexts(target_);
}

void PostgresStore::compact()
{
    compact_tables(target_);
}

ContextStore& PostgresStore::store()
{
    if (!store_) store_ = std::make_unique<ContextStore>(target_);
    return *store_;
}

template <class Work>
void PostgresStore::on_store(const char* operation, Work&& work)
{
    const auto retrying = [&](const ServerError& error, int attempt) {
        trace::retry(operation, target_.label().c_str(), error.sqlstate().c_str(), attempt);
    };
    const bool reused = store_ != nullptr;
    try {
        with_retries([&] { work(store()); }, retrying);
    } catch (const ServerError& error) {
        if (!reused || !error.connection_lost() || !error.nothing_done()) throw;
        store_.reset();
        with_retries([&] { work(store()); }, retrying);
    }
}

}  // namespace postgres_source

// The creation string is a libpq connection string or postgresql:// URI. The server is reached
// by the first Load or Save, so that a station starts even while the server is away.
constinit const profile_source::SourceDefinition profile_source::this_source{
    &CLSID_UserProfilePostgresSource, "CUserProfilePostgresSource", "UserProfilePostgres", "%1, server %2: %3",
    profile_source::DataSource<postgres_source::PostgresStore>::create};
