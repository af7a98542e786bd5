// A plain interface object for variants of tag 0x19 and 0x35: it answers only ICfUnknown, so
// it is never a map object, and it counts how many of its kind are alive, so that a run can
// prove every reference it handed out came back.
#ifndef USERPROFILE_FUZZ_COUNTING_OBJECT_H
#define USERPROFILE_FUZZ_COUNTING_OBJECT_H

#include "cf/cf_interfaces.h"

namespace fuzz {

class CountingObject final : public ICfUnknown {
public:
    // A new object with one reference for the caller.
    static CountingObject* create();
    static int live() noexcept;

    uint32_t CF_CALL AddRef() noexcept override;
    uint32_t CF_CALL Release() noexcept override;
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override;
    uint32_t references() const noexcept { return count_; }

private:
    CountingObject() noexcept;
    ~CountingObject();
    uint32_t count_ = 0;
};

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_COUNTING_OBJECT_H
