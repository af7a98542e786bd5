#include "plugins/postgres/postgres_source.h"

#include <stdexcept>
#include <type_traits>

#include "plugins/postgres/postgres_module.h"
#include "plugins/postgres/postgres_trace.h"

namespace postgres_source {
namespace {

static_assert(!std::is_destructible_v<CUserProfilePostgresSource>, "only the last Release destroys a source");

constexpr const CfGuid* kInterfaces[] = {&IID_ICfUnknown, &IID_IUserProfileDatasource};

}  // namespace

CFRESULT CUserProfilePostgresSource::create(std::string target, const CfGuid* interfaceId, void** result)
{
    auto* source = new CUserProfilePostgresSource(std::move(target));
    source->AddRef();
    const CFRESULT found = source->QueryInterface(interfaceId, result);
    source->Release();
    return found;
}

uint32_t CUserProfilePostgresSource::AddRef() noexcept
{
    return references_.increment();
}

uint32_t CUserProfilePostgresSource::Release() noexcept
{
    const uint32_t now = references_.decrement();
    if (now == 0) delete this;
    return now;
}

CFRESULT CUserProfilePostgresSource::QueryInterface(const CfGuid* iid, void** out) noexcept
{
    if (out == nullptr) return RESULT_NULL_POINTER;
    *out = nullptr;
    if (iid == nullptr) return RESULT_INVALID_ARG;
    for (const CfGuid* known : kInterfaces) {
        if (CfGuidEqual(iid, known)) {
            *out = static_cast<IUserProfileDatasource*>(this);
            AddRef();
            return RESULT_OK;
        }
    }
    return RESULT_NO_INTERFACE;
}

// The server is reached by the first Load or Save, so that creating a source costs nothing and
// a station starts even while the server is away.
CFRESULT CUserProfilePostgresSource::Start() noexcept
{
    return RESULT_OK;
}

CFRESULT CUserProfilePostgresSource::Stop() noexcept
{
    return RESULT_OK;
}

CFRESULT CUserProfilePostgresSource::Load(CFSTR contextName, CfVariant* profiles) noexcept
{
    const cf::unique_string name(contextName);  // ours to destroy, on every path
    return guarded("CUserProfilePostgresSource::Load", [&] { return load(name.get(), profiles); });
}

CFRESULT CUserProfilePostgresSource::Save(CFSTR contextName, CfVariant* profiles) noexcept
{
    const cf::unique_string name(contextName);
    return guarded("CUserProfilePostgresSource::Save", [&] { return save(name.get(), profiles); });
}

template <class Operation>
CFRESULT CUserProfilePostgresSource::guarded(const char* operation, Operation&& run) noexcept
{
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        try {
            return run();
        } catch (const ServerError& error) {
            // A connection that went away is made again by the next call; one that only had a
            // statement refused stays.
            if (error.connection_lost() || (store_ && store_->lost())) store_.reset();
            trace::failure(operation, target_.label().c_str(), error.what());
            return RESULT_FAIL;
        } catch (const std::exception& error) {
            trace::failure(operation, target_.label().c_str(), target_.masked(error.what()).c_str());
            return cf::result_from_exception();
        } catch (...) {
            trace::failure(operation, target_.label().c_str(), "unknown failure");
            return RESULT_FAIL;
        }
    } catch (...) {
        return cf::result_from_exception();
    }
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

CFRESULT CUserProfilePostgresSource::load(CFSTR contextName, CfVariant* profiles)
{
    if (profiles == nullptr) throw std::invalid_argument("no variant to answer in");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const Text folded = folded_name(context);

    std::optional<Users> stored;
    on_store("CUserProfilePostgresSource::Load", [&](ContextStore& store) { stored = store.load(folded); });
    if (!stored) {
        seen_.erase(folded);
        return RESULT_NO_DATA;
    }
    cf::unique_variant answer;
    write_tree(*stored, answer.get());
    seen_[folded] = std::move(*stored);
    (void)CfVariantClear(profiles);
    *profiles = answer.detach();
    return RESULT_OK;
}

CFRESULT CUserProfilePostgresSource::save(CFSTR contextName, const CfVariant* profiles)
{
    if (profiles == nullptr) throw std::invalid_argument("no tree to save");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    Users saved = read_tree(*profiles);
    const Text folded = folded_name(context);

    Users& seen = seen_[folded];
    const ProfileChanges changes = changes_between(seen, saved);
    on_store("CUserProfilePostgresSource::Save", [&](ContextStore& store) { store.save(folded, context, changes); });
    seen = std::move(saved);
    return RESULT_OK;
}

}  // namespace postgres_source
