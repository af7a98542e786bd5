#include "module/module_object.h"

#include <new>

#include "cf/cf_guid.h"
#include "module/user_profile.h"

namespace VizAru {

CFRESULT create_instance(const CfGuid* classId, void* /*ignored*/, const CfGuid* interfaceId, CFSTR creationString,
                         void** result) noexcept
{
    if (classId == nullptr || !CfGuidEqual(classId, &CLSID_UserProfile)) return RESULT_CLASS_NOT_AVAILABLE;
    if (result == nullptr) return RESULT_FAIL;
    *result = nullptr;
    // No identifier names no interface this component implements.
    if (interfaceId == nullptr) return RESULT_NO_INTERFACE;
    const CfGuid wanted = *interfaceId;

    CUserProfile* object = nullptr;
    try {
        object = CUserProfile::create();
    } catch (...) {
        return RESULT_OUT_OF_MEMORY;
    }
    CFRESULT outcome = RESULT_OK;
    try {
        object->set_identity(*classId, creationString);
    } catch (...) {
        outcome = RESULT_OUT_OF_MEMORY;
    }
    if (CF_SUCCEEDED(outcome)) outcome = object->OnCreate();
    if (CF_SUCCEEDED(outcome)) {
        void* temporary = nullptr;
        outcome = static_cast<IUserProfileComponent*>(object)->QueryInterface(&wanted, &temporary);
        if (CF_SUCCEEDED(outcome)) {
            *result = temporary;
            return outcome;
        }
    }
    object->OnCreateFailed();
    object->Destroy(1);
    return outcome;
}

CUserProfileModule::CUserProfileModule() noexcept
{
    (void)CfInitializeCriticalSection(&section_);
}

CUserProfileModule::~CUserProfileModule()
{
    (void)CfDeleteCriticalSection(&section_);
}

void CUserProfileModule::Destroy(uint32_t flags) noexcept
{
    if ((flags & 1u) != 0) {
        delete this;
    } else {
        this->~CUserProfileModule();
    }
}

CFRESULT CUserProfileModule::CreateInstance(const CfGuid* classId, void* ignored, const CfGuid* interfaceId,
                                            CFSTR creationString, void** result) noexcept
{
    return create_instance(classId, ignored, interfaceId, creationString, result);
}

}  // namespace VizAru
