// Framework base of creatable objects: the identity the factory gives an object.
#ifndef USERPROFILE_CO_CLASS_H
#define USERPROFILE_CO_CLASS_H

#include "cf/cf_handles.hpp"

namespace cf {

class CCfCoClass {
public:
    CCfCoClass(const CCfCoClass&) = delete;
    CCfCoClass& operator=(const CCfCoClass&) = delete;

    // Slot 0: destroys the object; frees its memory when bit 0 of `flags` is set.
    virtual void CF_CALL Destroy(uint32_t flags) noexcept = 0;
    virtual CFRESULT CF_CALL OnCreate() noexcept { return RESULT_OK; }  // slot 1
    virtual void CF_CALL OnCreateFailed() noexcept {}                  // slot 2

    void set_identity(const CfGuid& classId, CFSTR creationString);

protected:
    CCfCoClass() noexcept = default;
    ~CCfCoClass() = default;

private:
    // Written by the factory and never read by the component: the frame's layout of a created
    // object holds them, and hosts may read them there.
    CfGuid class_id_{};
    cf::unique_string creation_string_;
};

}  // namespace cf

#endif  // USERPROFILE_CO_CLASS_H
