// A data source for tests that answers only the whole-tree interface: it creates the data source
// registered under the key in its creation string and passes Start, Load and Save on to it, so
// that the inner source is driven exactly as by a host that hands over whole trees.
#include <atomic>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "userprofile/userprofile.h"

namespace {

// {3E81C0A5-92D4-4F6B-B7A3-1C5E8D0F2A69}
CF_DEFINE_GUID(CLSID_TreeOnlySource, 0x3E81C0A5, 0x92D4, 0x4F6B, 0xB7, 0xA3, 0x1C, 0x5E, 0x8D, 0x0F, 0x2A, 0x69)

class TreeOnlySource final : public IUserProfileDatasource {
public:
    explicit TreeOnlySource(cf::com_ptr<IUserProfileDatasource> inner) : inner_(std::move(inner)) {}
    TreeOnlySource(const TreeOnlySource&) = delete;
    TreeOnlySource& operator=(const TreeOnlySource&) = delete;

    uint32_t CF_CALL AddRef() noexcept override { return ++count_; }
    uint32_t CF_CALL Release() noexcept override
    {
        const uint32_t now = --count_;
        if (now == 0) delete this;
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
    CFRESULT CF_CALL Start() override { return inner_->Start(); }
    CFRESULT CF_CALL Stop() override { return inner_->Stop(); }
    CFRESULT CF_CALL Load(CFSTR contextName, CfVariant* profiles) override { return inner_->Load(contextName, profiles); }
    CFRESULT CF_CALL Save(CFSTR contextName, CfVariant* profiles) override { return inner_->Save(contextName, profiles); }

private:
    ~TreeOnlySource() = default;
    cf::com_ptr<IUserProfileDatasource> inner_;
    std::atomic<uint32_t> count_{0};
};

}  // namespace

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfInitModule() noexcept
{
    return RESULT_OK;
}

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfCreateInstanceModule(const CfGuid* classId, void*, const CfGuid* interfaceId,
                                                                 CFSTR creationString, void** result) noexcept
{
    if (result == nullptr) return RESULT_NULL_POINTER;
    *result = nullptr;
    if (classId == nullptr || !CfGuidEqual(classId, &CLSID_TreeOnlySource)) return RESULT_CLASS_NOT_AVAILABLE;
    if (creationString == nullptr) return RESULT_INVALID_ARG;
    return cf::guarded([&] {
        cf::com_ptr<IUserProfileDatasource> inner;
        CF_RETURN_IF_FAILED(CreateMainPluginByKey(creationString, inner.put_void()));
        auto* source = new TreeOnlySource(std::move(inner));
        source->AddRef();
        const CFRESULT found = source->QueryInterface(interfaceId, result);
        source->Release();
        return found;
    });
}

extern "C" CF_DLL_EXPORT CFRESULT CF_CALL CfExitModule() noexcept
{
    return RESULT_OK;
}
