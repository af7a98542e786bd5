// The module object and the class factory that both it and the exported entry point run.
#ifndef USERPROFILE_MODULE_OBJECT_H
#define USERPROFILE_MODULE_OBJECT_H

#include "cf/cf_core.h"

namespace VizAru {

// The class factory: creates a CUserProfile and hands the caller one reference to the
// interface asked for.
CFRESULT create_instance(const CfGuid* classId, void* ignored, const CfGuid* interfaceId, CFSTR creationString,
                         void** result) noexcept;

class CUserProfileModule final {
public:
    CUserProfileModule() noexcept;
    CUserProfileModule(const CUserProfileModule&) = delete;
    CUserProfileModule& operator=(const CUserProfileModule&) = delete;

    virtual void CF_CALL Destroy(uint32_t flags) noexcept;                      // slot 0
    virtual CFRESULT CF_CALL Reserved1() noexcept { return RESULT_OK; }         // slot 1
    virtual CFRESULT CF_CALL Reserved2() noexcept { return RESULT_OK; }         // slot 2
    virtual CFRESULT CF_CALL CreateInstance(const CfGuid* classId, void* ignored, const CfGuid* interfaceId,
                                            CFSTR creationString, void** result) noexcept;  // slot 3

private:
    ~CUserProfileModule();
    CfCriticalSection section_{};
};

}  // namespace VizAru

#endif  // USERPROFILE_MODULE_OBJECT_H
