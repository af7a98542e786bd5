#include "plugins/postgres/postgres_source.h"

#include <type_traits>

#include "plugins/postgres/postgres_module.h"
#include "plugins/postgres/source_admin.h"
#include "plugins/postgres/postgres_trace.h"

namespace postgres_source {
namespace {

constexpr std::size_t kKeptWaitConnections = 4;

static_assert(!std::is_destructible_v<CUserProfilePostgresSource>, "only the last Release destroys a source");

}  // namespace

// The server is reached by the first Load or Save, so that a station starts even while the
// server is away.
CUserProfilePostgresSource::CUserProfilePostgresSource(std::string target)
    : ContextSource("CUserProfilePostgresSource::Load", "CUserProfilePostgresSource::Save",
                    "CUserProfilePostgresSource::ReadChanges", "CUserProfilePostgresSource::WaitForChange"),
      target_(std::move(target)),
      admin_(*this, *this, "CUserProfilePostgresSource::ListContexts", "CUserProfilePostgresSource::Compact")
{
}

CFRESULT CUserProfilePostgresSource::create(std::string target, const CfGuid* interfaceId, void** result)
{
    return cf::make<CUserProfilePostgresSource>(std::move(target))->QueryInterface(interfaceId, result);
}

Text CUserProfilePostgresSource::folded_name(const Text& context) const
{
    return postgres_source::folded_name(context);
}

std::optional<Users> CUserProfilePostgresSource::load_context(const char* operation, const Text& folded,
                                                              Revision& revision)
{
    std::optional<Users> stored;
    on_store(operation, [&](ContextStore& store) { stored = store.load(folded, revision); });
    return stored;
}

Committed CUserProfilePostgresSource::save_context(const char* operation, const Text& folded, const Text& context,
                                                   const ProfileChanges& changes, const Text& writer)
{
    Committed committed;
    on_store(operation, [&](ContextStore& store) { committed = store.save(folded, context, changes, writer); });
    return committed;
}

ContextChanges CUserProfilePostgresSource::read_changes(const char* operation, const Text& folded,
                                                        std::optional<Revision> from, const Text& writer)
{
    ContextChanges changes;
    on_store(operation, [&](ContextStore& store) { changes = store.changes_since(folded, from, writer); });
    return changes;
}

bool CUserProfilePostgresSource::wait_for_change(const char*, const Text& folded, Revision from, const Text& writer,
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

bool CUserProfilePostgresSource::wait_failed(const std::exception& error)
{
    return dynamic_cast<const ServerError*>(&error) != nullptr;
}

// A connection that went away is made again by the next call; one that only had a statement
// refused stays.
bool CUserProfilePostgresSource::store_failed(const std::exception& error)
{
    const auto* server = dynamic_cast<const ServerError*>(&error);
    if (server == nullptr) return false;
    if (server->connection_lost() || (store_ && store_->lost())) store_.reset();
    return true;
}

// The server's own messages are masked where they are made; any other text may quote the
// connection string and is masked here.
void CUserProfilePostgresSource::trace_failure(const char* operation, const char* reason, bool own_words)
{
    if (own_words)
        trace::failure(operation, target_.label().c_str(), reason);
    else
        trace::failure(operation, target_.label().c_str(), target_.masked(reason).c_str());
}

std::vector<Text> CUserProfilePostgresSource::stored_contexts()
{
    return postgres_source::stored_contexts(target_);
}

void CUserProfilePostgresSource::compact()
{
    compact_tables(target_);
}

ContextStore& CUserProfilePostgresSource::store()
{
    if (!store_) store_ = std::make_unique<ContextStore>(target_);
    return *store_;
}

template <class Work>
void CUserProfilePostgresSource::on_store(const char* operation, Work&& work)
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
