#include "module/module_object.h"

#include <memory>
#include <new>

#include "cf/cf_guid.h"
#include "module/user_profile.h"

namespace VizAru {
namespace {

// An object whose creation has not succeeded yet: on every way out but success it is told that
// creation failed and destroyed.
struct DiscardUnlessCreated {
    void operator()(CUserProfile* object) const noexcept
    {
        object->OnCreateFailed();
        object->Destroy(1);
    }
};

}  // namespace

CFRESULT create_instance(const CfGuid* classId, void* /*ignored*/, const CfGuid* interfaceId, CFSTR creationString,
                         void** result) noexcept
{
    if (classId == nullptr || !CfGuidEqual(classId, &CLSID_UserProfile)) return RESULT_CLASS_NOT_AVAILABLE;
    if (result == nullptr) return RESULT_FAIL;
    *result = nullptr;
    // No identifier names no interface this component implements.
    if (interfaceId == nullptr) return RESULT_NO_INTERFACE;
    const CfGuid wanted = *interfaceId;

    // Each step can fail only for want of memory, which the converter answers RESULT_OUT_OF_MEMORY.
    return cf::guarded([&] {
        std::unique_ptr<CUserProfile, DiscardUnlessCreated> object(CUserProfile::create());
        object->set_identity(*classId, creationString);
        CF_RETURN_IF_FAILED(object->OnCreate());
        void* temporary = nullptr;
        const CFRESULT answered = static_cast<IUserProfileComponent*>(object.get())->QueryInterface(&wanted, &temporary);
        CF_RETURN_IF_FAILED(answered);
        *result = temporary;
        (void)object.release();  // the caller's reference keeps it now
        return answered;
    });
}

CUserProfileModule::CUserProfileModule() noexcept
{
    (void)CfInitializeCriticalSection(&section_);
}

CUserProfileModule::~CUserProfileModule()
{
    (void)CfDeleteCriticalSection(&section_);
}

}  // namespace VizAru
