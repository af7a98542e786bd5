// A plain interface object for variants of tag 0x19 and 0x35: it answers only ICfUnknown, so
// it is never a map object, and it counts how many of its kind are alive, so that a run can
// prove every reference it handed out came back.
#ifndef USERPROFILE_FUZZ_COUNTING_OBJECT_H
#define USERPROFILE_FUZZ_COUNTING_OBJECT_H

#include "cf/cf_interfaces.h"
#include "framework/cxx/implements.h"

namespace fuzz {

// The counter is its own field, so that a run can read the count.
class CountingObject final : public cf::implements<CountingObject, cf::counter_in_class, ICfUnknown> {
public:
    // A new object with one reference for the caller.
    static CountingObject* create();
    static int live() noexcept;

    static constexpr cf::interface_row interface_table[] = {row<ICfUnknown>(IID_ICfUnknown)};
    uint32_t references() const noexcept { return references_.count(); }

private:
    friend struct cf::access;
    CountingObject() noexcept;
    ~CountingObject();
    cf::CCfAtomicRefCount references_;
};

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_COUNTING_OBJECT_H
