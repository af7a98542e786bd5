#include "plugins/postgres/postgres_source.h"

#include <type_traits>

#include "plugins/postgres/postgres_module.h"
#include "plugins/postgres/source_admin.h"
#include "plugins/postgres/postgres_trace.h"

namespace postgres_source {
namespace {

static_assert(!std::is_destructible_v<CUserProfilePostgresSource>, "only the last Release destroys a source");

}  // namespace

// The server is reached by the first Load or Save, so that a station starts even while the
// server is away.
CUserProfilePostgresSource::CUserProfilePostgresSource(std::string target)
    : ContextSource("CUserProfilePostgresSource::Load", "CUserProfilePostgresSource::Save"), target_(std::move(target)),
      admin_(*this, *this, "CUserProfilePostgresSource::ListContexts", "CUserProfilePostgresSource::Compact")
{
}

CFRESULT CUserProfilePostgresSource::create(std::string target, const CfGuid* interfaceId, void** result)
{
    return hand_out(new CUserProfilePostgresSource(std::move(target)), interfaceId, result);
}

Text CUserProfilePostgresSource::folded_name(const Text& context) const
{
    return postgres_source::folded_name(context);
}

std::optional<Users> CUserProfilePostgresSource::load_context(const char* operation, const Text& folded)
{
    std::optional<Users> stored;
    on_store(operation, [&](ContextStore& store) { stored = store.load(folded); });
    return stored;
}

void CUserProfilePostgresSource::save_context(const char* operation, const Text& folded, const Text& context,
                                              const ProfileChanges& changes)
{
    on_store(operation, [&](ContextStore& store) { store.save(folded, context, changes); });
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
