#include "plugins/common/context_source.h"

#include <stdexcept>

namespace profile_source {
namespace {

constexpr const CfGuid* kInterfaces[] = {&IID_ICfUnknown, &IID_IUserProfileDatasource};

}  // namespace

CFRESULT ContextSource::hand_out(ContextSource* made, const CfGuid* interfaceId, void** result)
{
    made->AddRef();
    const CFRESULT found = made->QueryInterface(interfaceId, result);
    made->Release();
    return found;
}

uint32_t ContextSource::AddRef() noexcept
{
    return references_.increment();
}

uint32_t ContextSource::Release() noexcept
{
    const uint32_t now = references_.decrement();
    if (now == 0) delete this;
    return now;
}

CFRESULT ContextSource::QueryInterface(const CfGuid* iid, void** out) noexcept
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
    if (CfGuidEqual(iid, &IID_IUserProfileChangeSink)) {
        // The host will hand over change sets: no tree needs to be kept for it.
        changes_taken_.store(true);
        *out = static_cast<IUserProfileChangeSink*>(this);
        AddRef();
        return RESULT_OK;
    }
    if (ICfUnknown* further = further_interface(iid)) {
        *out = further;
        AddRef();
        return RESULT_OK;
    }
    return RESULT_NO_INTERFACE;
}

CFRESULT ContextSource::Start() noexcept
{
    return RESULT_OK;
}

CFRESULT ContextSource::Stop() noexcept
{
    return RESULT_OK;
}

CFRESULT ContextSource::Load(CFSTR contextName, CfVariant* profiles) noexcept
{
    const cf::unique_string name(contextName);  // ours to destroy, on every path
    return guarded(load_operation_, [&] { return load(name.get(), profiles); });
}

CFRESULT ContextSource::Save(CFSTR contextName, CfVariant* profiles) noexcept
{
    const cf::unique_string name(contextName);
    return guarded(save_operation_, [&] { return save(name.get(), profiles); });
}

CFRESULT ContextSource::SaveChanges(CFSTR contextName, const UserProfileChange* changes, uint32_t count) noexcept
{
    const cf::unique_string name(contextName);
    return guarded(save_operation_, [&] { return save_changes(name.get(), changes, count); });
}

template <class Operation>
CFRESULT ContextSource::guarded(const char* operation, Operation&& run) noexcept
{
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        try {
            return run();
        } catch (const std::exception& error) {
            const bool from_store = store_failed(error);
            trace_failure(operation, error.what(), from_store);
            return from_store ? RESULT_FAIL : cf::result_from_exception();
        } catch (...) {
            trace_failure(operation, "unknown failure", true);
            return RESULT_FAIL;
        }
    } catch (...) {
        return cf::result_from_exception();
    }
}

CFRESULT ContextSource::administer(const char* operation, const std::function<CFRESULT()>& run) noexcept
{
    return guarded(operation, [&] { return run(); });
}

CFRESULT ContextSource::load(CFSTR contextName, CfVariant* profiles)
{
    if (profiles == nullptr) throw std::invalid_argument("no variant to answer in");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const Text folded = folded_name(context);

    std::optional<Users> stored = load_context(load_operation_, folded);
    if (!stored) {
        seen_.erase(folded);
        return RESULT_NO_DATA;
    }
    cf::unique_variant answer;
    write_tree(*stored, answer.get());
    if (changes_taken_.load())
        seen_.erase(folded);
    else
        seen_[folded] = std::move(*stored);
    (void)CfVariantClear(profiles);
    *profiles = answer.detach();
    return RESULT_OK;
}

CFRESULT ContextSource::save(CFSTR contextName, const CfVariant* profiles)
{
    if (profiles == nullptr) throw std::invalid_argument("no tree to save");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    Users saved = read_tree(*profiles);
    const Text folded = folded_name(context);

    Users& seen = seen_[folded];
    save_context(save_operation_, folded, context, changes_between(seen, saved));
    seen = std::move(saved);
    return RESULT_OK;
}

CFRESULT ContextSource::save_changes(CFSTR contextName, const UserProfileChange* changes, uint32_t count)
{
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const ProfileChanges read = changes_of(changes, count);
    save_context(save_operation_, folded_name(context), context, read);
    return RESULT_OK;
}

}  // namespace profile_source
