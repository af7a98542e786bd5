#include "fuzz/support/counting_object.h"

namespace fuzz {
namespace {
int g_live = 0;
}

CountingObject* CountingObject::create()
{
    auto* object = new CountingObject();
    object->AddRef();
    return object;
}

int CountingObject::live() noexcept
{
    return g_live;
}

CountingObject::CountingObject() noexcept
{
    ++g_live;
}

CountingObject::~CountingObject()
{
    --g_live;
}

uint32_t CountingObject::AddRef() noexcept
{
    return ++count_;
}

uint32_t CountingObject::Release() noexcept
{
    const uint32_t now = --count_;
    if (now == 0) delete this;
    return now;
}

CFRESULT CountingObject::QueryInterface(const CfGuid* iid, void** out) noexcept
{
    if (out == nullptr) return RESULT_NULL_POINTER;
    if (iid != nullptr && CfGuidEqual(iid, &IID_ICfUnknown)) {
        *out = static_cast<ICfUnknown*>(this);
        AddRef();
        return RESULT_OK;
    }
    *out = nullptr;
    return RESULT_NO_INTERFACE;
}

}  // namespace fuzz
