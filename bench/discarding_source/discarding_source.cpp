#include "bench/discarding_source/discarding_source.h"

#include "cf/cf_handles.hpp"
#include "userprofile/userprofile.h"

namespace discarding {
namespace {

Control g_control;

class DiscardingSource final : public IUserProfileDatasource {
public:
    DiscardingSource() = default;
    DiscardingSource(const DiscardingSource&) = delete;
    DiscardingSource& operator=(const DiscardingSource&) = delete;

    uint32_t CF_CALL AddRef() noexcept override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t CF_CALL Release() noexcept override
    {
        const uint32_t now = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (now == 0) {
            delete this;
        }
        return now;
    }
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override
    {
        if (out == nullptr) return RESULT_NULL_POINTER;
        *out = nullptr;
        if (iid == nullptr) return RESULT_INVALID_ARG;
        if (!CfGuidEqual(iid, &IID_ICfUnknown) && !CfGuidEqual(iid, &IID_IUserProfileDatasource))
            return RESULT_NO_INTERFACE;
        *out = static_cast<IUserProfileDatasource*>(this);
        AddRef();
        return RESULT_OK;
    }
    CFRESULT CF_CALL Start() noexcept override { return RESULT_OK; }
    CFRESULT CF_CALL Stop() noexcept override { return RESULT_OK; }
    CFRESULT CF_CALL Load(CFSTR contextName, CfVariant*) noexcept override
    {
        const cf::unique_string name(contextName);  // ours to destroy
        return RESULT_NO_DATA;
    }
    CFRESULT CF_CALL Save(CFSTR contextName, CfVariant*) noexcept override
    {
        const cf::unique_string name(contextName);
        g_control.saves.fetch_add(1, std::memory_order_relaxed);
        return RESULT_OK;
    }

private:
    ~DiscardingSource() = default;
    std::atomic<uint32_t> count_{0};
};

}  // namespace
}  // namespace discarding

#define DISCARDING_EXPORT extern "C" CF_DLL_EXPORT

DISCARDING_EXPORT discarding::Control* DiscardingSourceControl() noexcept
{
    return &discarding::g_control;
}

DISCARDING_EXPORT CFRESULT CF_CALL CfInitModule() noexcept
{
    return RESULT_OK;
}

DISCARDING_EXPORT CFRESULT CF_CALL CfCreateInstanceModule(const CfGuid* classId, void*, const CfGuid* interfaceId,
                                                          CFSTR, void** result) noexcept
{
    return cf::guarded([&]() -> CFRESULT {
        if (result == nullptr) return RESULT_NULL_POINTER;
        *result = nullptr;
        if (classId == nullptr || !CfGuidEqual(classId, &discarding::CLSID_DiscardingSource))
            return RESULT_CLASS_NOT_AVAILABLE;
        if (interfaceId == nullptr) return RESULT_INVALID_ARG;
        const cf::com_ptr<IUserProfileDatasource> source(new discarding::DiscardingSource());
        return source->QueryInterface(interfaceId, result);
    });
}

DISCARDING_EXPORT CFRESULT CF_CALL CfExitModule() noexcept
{
    return RESULT_OK;
}
