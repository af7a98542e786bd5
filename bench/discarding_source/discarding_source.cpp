/*
 * Supplies a data source that loads nothing and keeps nothing, counting its Saves. The module
 * offers two ways in: create_instance, registered through the module definition, makes the source,
 * and DiscardingSourceControl hands the host the counter. The counter belongs to the module and
 * not to an instance, so the host can read it without holding the source.
 */
#include "bench/discarding_source/discarding_source.h"

#include "cf/cf_handles.hpp"
#include "framework/cxx/implements.h"
#include "framework/cxx/module_exports.h"
#include "userprofile/userprofile.h"

namespace discarding {
namespace {

Control g_control;

class DiscardingSource final : public cf::implements<DiscardingSource, IUserProfileDatasource> {
public:
    DiscardingSource() = default;
    DiscardingSource(const DiscardingSource&) = delete;
    DiscardingSource& operator=(const DiscardingSource&) = delete;

    // A data source answers a null identifier as bad input.
    static constexpr CFRESULT null_iid_result = RESULT_INVALID_ARG;
    // Both identifiers lead to the same base, so a query for either succeeds.
    static constexpr cf::interface_row interface_table[] = {row<IUserProfileDatasource>(IID_ICfUnknown),
                                                            row<IUserProfileDatasource>(IID_IUserProfileDatasource)};
    CFRESULT CF_CALL Start() noexcept override { return RESULT_OK; }
    CFRESULT CF_CALL Stop() noexcept override { return RESULT_OK; }
    CFRESULT CF_CALL Load(CFSTR contextName, CfVariant*) noexcept override
    {
        const cf::unique_string name(contextName);  // ours to destroy
        return RESULT_NO_DATA;
    }
    CFRESULT CF_CALL Save(CFSTR contextName, CfVariant*) noexcept override
    {
        // The name is the callee's to destroy here as in Load; the holder does it on return.
        const cf::unique_string name(contextName);
        // Relaxed order is enough, as the count publishes no other data.
        g_control.saves.fetch_add(1, std::memory_order_relaxed);
        return RESULT_OK;
    }

private:
    friend struct cf::access;
    ~DiscardingSource() = default;
};

CFRESULT create_instance(const CfGuid* classId, void*, const CfGuid* interfaceId, CFSTR, void** result)
{
    if (result == nullptr) return RESULT_NULL_POINTER;
    *result = nullptr;
    // *result is already null, so each refusal below leaves the caller a null pointer.
    if (classId == nullptr || !CfGuidEqual(classId, &CLSID_DiscardingSource)) return RESULT_CLASS_NOT_AVAILABLE;
    if (interfaceId == nullptr) return RESULT_INVALID_ARG;
    return cf::make<DiscardingSource>()->QueryInterface(interfaceId, result);
}

}  // namespace
}  // namespace discarding

#define DISCARDING_EXPORT extern "C" CF_DLL_EXPORT

DISCARDING_EXPORT discarding::Control* DiscardingSourceControl() noexcept
{
    return &discarding::g_control;
}

const cf::module_definition cf::this_module{discarding::create_instance};
