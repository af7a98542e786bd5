// A data source for tests that answers only the whole-tree interface: it creates the data source
// registered under the key in its creation string and passes Start, Load and Save on to it, so
// that the inner source is driven exactly as by a host that hands over whole trees.
#include <atomic>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "framework/cxx/implements.h"
#include "framework/cxx/module_exports.h"
#include "userprofile/userprofile.h"

namespace {

// {3E81C0A5-92D4-4F6B-B7A3-1C5E8D0F2A69}
CF_DEFINE_GUID(CLSID_TreeOnlySource, 0x3E81C0A5, 0x92D4, 0x4F6B, 0xB7, 0xA3, 0x1C, 0x5E, 0x8D, 0x0F, 0x2A, 0x69)

class TreeOnlySource final : public cf::implements<TreeOnlySource, IUserProfileDatasource> {
public:
    explicit TreeOnlySource(cf::com_ptr<IUserProfileDatasource> inner) : inner_(std::move(inner)) {}
    TreeOnlySource(const TreeOnlySource&) = delete;
    TreeOnlySource& operator=(const TreeOnlySource&) = delete;

    // A data source answers a null identifier as bad input.
    static constexpr CFRESULT null_iid_result = RESULT_INVALID_ARG;
    static constexpr cf::interface_row interface_table[] = {row<IUserProfileDatasource>(IID_ICfUnknown),
                                                            row<IUserProfileDatasource>(IID_IUserProfileDatasource)};
    CFRESULT CF_CALL Start() override { return inner_->Start(); }
    CFRESULT CF_CALL Stop() override { return inner_->Stop(); }
    CFRESULT CF_CALL Load(CFSTR contextName, CfVariant* profiles) override { return inner_->Load(contextName, profiles); }
    CFRESULT CF_CALL Save(CFSTR contextName, CfVariant* profiles) override { return inner_->Save(contextName, profiles); }

private:
    friend struct cf::access;
    ~TreeOnlySource() = default;
    cf::com_ptr<IUserProfileDatasource> inner_;
};

CFRESULT create_instance(const CfGuid* classId, void*, const CfGuid* interfaceId, CFSTR creationString, void** result)
{
    if (result == nullptr) return RESULT_NULL_POINTER;
    *result = nullptr;
    if (classId == nullptr || !CfGuidEqual(classId, &CLSID_TreeOnlySource)) return RESULT_CLASS_NOT_AVAILABLE;
    if (creationString == nullptr) return RESULT_INVALID_ARG;
    cf::com_ptr<IUserProfileDatasource> inner;
    CF_RETURN_IF_FAILED(CreateMainPluginByKey(creationString, inner.put_void()));
    return cf::make<TreeOnlySource>(std::move(inner))->QueryInterface(interfaceId, result);
}

}  // namespace

const cf::module_definition cf::this_module{create_instance};
