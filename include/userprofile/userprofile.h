// The user-profile component's interface and the data-source plug-in interface it calls.
#ifndef USERPROFILE_H
#define USERPROFILE_H

#include "cf/cf_interfaces.h"

namespace VizAru {

// Names are framework strings that the caller keeps; values are framework variants.
struct IUserProfileComponent : ICfComponentLifecycle {
    virtual CFRESULT CF_CALL Initialize(CFSTR systemContext) noexcept = 0;                               // 5
    virtual CFRESULT CF_CALL Read(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept = 0;    // 6
    virtual CFRESULT CF_CALL Add(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept = 0;     // 7
    virtual CFRESULT CF_CALL Update(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept = 0;  // 8
    virtual CFRESULT CF_CALL Remove(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept = 0;  // 9
    virtual CFRESULT CF_CALL RemoveKey(CFSTR context, CFSTR user, CFSTR key) noexcept = 0;                // 10
    virtual CFRESULT CF_CALL RemoveUser(CFSTR context, CFSTR user) noexcept = 0;                          // 11
    virtual CFRESULT CF_CALL ReadAll(CFSTR context, CFSTR user, CfVariant* profile) noexcept = 0;         // 12
    virtual CFRESULT CF_CALL Commit(CFSTR context) noexcept = 0;                                          // 13

protected:
    ~IUserProfileComponent() = default;
};

// For hosts whose stations share one store: another interface of the same component object
// (one count), beyond the 14 slots. Refresh brings in what other hosts committed and keeps this
// host's uncommitted changes on top; WaitForChange returns RESULT_OK once the data source holds
// another host's commit not yet brought in, RESULT_FALSE when the time runs out.
struct IUserProfileSync : ICfUnknown {
    virtual CFRESULT CF_CALL Refresh(CFSTR context) noexcept = 0;                             // 3
    virtual CFRESULT CF_CALL WaitForChange(CFSTR context, uint32_t timeoutMs) noexcept = 0;   // 4

protected:
    ~IUserProfileSync() = default;
};

// For hosts that restore a context whole: another interface of the same component object.
// StartReplace takes every user of the context away here and has the next Commit hand the
// context over whole, in one commit of the data source: the store then holds exactly what this
// host holds at that commit, whatever other hosts committed meanwhile (of two replacements the
// later commit wins whole). Until that commit succeeds, Refresh brings nothing of other hosts
// into the context. RESULT_NO_INTERFACE (nothing changed) when the context's data source
// cannot take a whole replacement, RESULT_NOT_FOUND without the context, RESULT_INVALID_ARG
// for an empty name or before Initialize.
struct IUserProfileReplace : ICfUnknown {
    virtual CFRESULT CF_CALL StartReplace(CFSTR context) noexcept = 0;  // 3

protected:
    ~IUserProfileReplace() = default;
};

}  // namespace VizAru

// The data source of a context, created by the foundation library under "UserProfileSource".
// Load and Save receive a new name string that becomes theirs to destroy. Save receives the
// address of the caller's bitwise copy of the tree variant (the x64 Windows form of passing the
// 16-byte variant by value): it takes its own reference on whatever it keeps.
// The operations are not declared noexcept: a data source is outside code, and the component
// guards every call into it, so that even a plug-in that throws cannot take the host down.
struct IUserProfileDatasource : ICfUnknown {
    virtual CFRESULT CF_CALL Start() = 0;                                       // slot 3
    virtual CFRESULT CF_CALL Stop() = 0;                                        // slot 4, never called
    virtual CFRESULT CF_CALL Load(CFSTR contextName, CfVariant* profiles) = 0;  // slot 5
    virtual CFRESULT CF_CALL Save(CFSTR contextName, CfVariant* profiles) = 0;  // slot 6

protected:
    ~IUserProfileDatasource() = default;
};

#endif  // USERPROFILE_H
