// A well-formed plug-in module that records how it is called, so that the tests can see what
// the foundation library passed and how often it initialised the module.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "framework/cxx/implements.h"
#include "framework/cxx/module_exports.h"
#include "probe_plugin.h"

namespace {

std::atomic<uint32_t> init_calls{0};
std::atomic<uint32_t> create_calls{0};
std::atomic<uint32_t> live_objects{0};
std::mutex last_call_mutex;
ProbeCall last_call{};

void record(const CfGuid& class_id, const void* outer, const CfGuid& interface_id, CFSTR creation)
{
    ProbeCall call{};
    call.class_id = class_id;
    call.interface_id = interface_id;
    call.outer_given = outer != nullptr;
    call.creation_given = creation != nullptr;
    // Copied now: the string belongs to the caller and is gone after this call.
    const uint32_t length = CfStringLen(creation);
    call.creation_length = std::min<uint32_t>(length, std::size(call.creation));
    std::copy_n(creation, call.creation_length, call.creation);
    std::lock_guard lock(last_call_mutex);
    last_call = call;
    create_calls.fetch_add(1, std::memory_order_relaxed);
}

class ProbeObject final : public cf::implements<ProbeObject, ICfUnknown> {
public:
    static CFRESULT create(const CfGuid& interface_id, void** out)
    {
        return cf::make<ProbeObject>()->QueryInterface(&interface_id, out);
    }

    static constexpr cf::interface_row interface_table[] = {row<ICfUnknown>(IID_ICfUnknown)};

private:
    friend struct cf::access;
    ProbeObject() noexcept { live_objects.fetch_add(1, std::memory_order_relaxed); }
    ~ProbeObject() { live_objects.fetch_sub(1, std::memory_order_relaxed); }
};

// One object for the life of the module; its count is not kept, so it has no identity of the
// counted kind (cf::implements) and answers its two identifiers by hand.
class ProbeReport final : public IProbeReport {
public:
    uint32_t CF_CALL AddRef() noexcept override { return 1; }
    uint32_t CF_CALL Release() noexcept override { return 1; }
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override
    {
        if (out == nullptr) return RESULT_NULL_POINTER;
        if (iid != nullptr && (CfGuidEqual(iid, &IID_IProbeReport) || CfGuidEqual(iid, &IID_ICfUnknown))) {
            *out = static_cast<IProbeReport*>(this);
            return RESULT_OK;
        }
        *out = nullptr;
        return RESULT_NO_INTERFACE;
    }
    CFRESULT CF_CALL GetState(ProbeState* state) noexcept override
    {
        if (state == nullptr) return RESULT_NULL_POINTER;
        std::lock_guard lock(last_call_mutex);
        state->init_calls = init_calls.load();
        state->create_calls = create_calls.load();
        state->live_objects = live_objects.load();
        state->last = last_call;
        return RESULT_OK;
    }
};

ProbeReport report;


CFRESULT init_module()
{
    init_calls.fetch_add(1, std::memory_order_relaxed);
    return RESULT_OK;
}

CFRESULT create_instance(const CfGuid* classId, void* outer, const CfGuid* interfaceId, CFSTR creationString,
                         void** result)
{
    if (result == nullptr) return RESULT_NULL_POINTER;
    *result = nullptr;
    if (classId == nullptr || interfaceId == nullptr) return RESULT_INVALID_ARG;
    if (CfGuidEqual(classId, &CLSID_ProbeReport)) return report.QueryInterface(interfaceId, result);

    record(*classId, outer, *interfaceId, creationString);
    if (CfGuidEqual(classId, &CLSID_ProbeObject)) return ProbeObject::create(*interfaceId, result);
    if (CfGuidEqual(classId, &CLSID_ProbeFailsHandingOut)) {
        (void)ProbeObject::create(*interfaceId, result);
        return RESULT_FAIL;
    }
    if (CfGuidEqual(classId, &CLSID_ProbeSucceedsEmpty)) return RESULT_OK;
    return RESULT_CLASS_NOT_AVAILABLE;
}

}  // namespace

const cf::module_definition cf::this_module{create_instance, init_module};
