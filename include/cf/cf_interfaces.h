// Framework interfaces. Pure ABI: no data, no virtual destructor, no overloads, so the slot
// order is the declaration order under every compiler. A C caller reaches slot N as the N-th
// pointer of the table at the object's first word.
#ifndef CF_INTERFACES_H
#define CF_INTERFACES_H

#include "cf_guid.h"
#include "cf_result.h"

struct ICfUnknown {
    virtual uint32_t CF_CALL AddRef() noexcept = 0;                                    // slot 0
    virtual uint32_t CF_CALL Release() noexcept = 0;                                   // slot 1
    virtual CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept = 0;  // slot 2

protected:
    ~ICfUnknown() = default;  // objects are destroyed by their last Release
};

struct ICfComponentLifecycle : ICfUnknown {
    virtual CFRESULT CF_CALL Start() noexcept = 0;  // slot 3
    virtual CFRESULT CF_CALL Stop() noexcept = 0;   // slot 4

protected:
    ~ICfComponentLifecycle() = default;  // objects are destroyed by their last Release
};

struct ICfArrayVariant : ICfUnknown {
    virtual CFRESULT CF_CALL GetCount(uint32_t* count) noexcept = 0;                    // slot 3
    virtual CFRESULT CF_CALL GetAt(uint32_t index, CfVariant* value) noexcept = 0;      // slot 4
    virtual CFRESULT CF_CALL GetAtRef(uint32_t index, CfVariant** value) noexcept = 0;  // slot 5

protected:
    ~ICfArrayVariant() = default;  // objects are destroyed by their last Release
};

struct ICfMapStringToVariant : ICfArrayVariant {
    virtual CFRESULT CF_CALL Contains(CFSTR name, bool* found) noexcept = 0;         // slot 6
    virtual CFRESULT CF_CALL GetNameAt(uint32_t index, CFSTR* name) noexcept = 0;    // slot 7
    virtual CFRESULT CF_CALL Lookup(CFSTR name, CfVariant* value) noexcept = 0;      // slot 8

protected:
    ~ICfMapStringToVariant() = default;  // objects are destroyed by their last Release
};

static_assert(sizeof(bool) == 1, "Contains stores a one-byte boolean");

#endif  // CF_INTERFACES_H
