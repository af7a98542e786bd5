// A tiny interface object that counts the calls made on it. It never deletes itself, so that a
// test can read the counts after the last release; it lives on the test's stack.
#ifndef CF_CORE_TESTS_COUNTING_OBJECT_H
#define CF_CORE_TESTS_COUNTING_OBJECT_H

#include <cstdint>

#include "cf/cf_interfaces.h"

namespace core_tests {

// Not cf::implements: it records every call and answers no identifier, not even ICfUnknown.
class CountingObject final : public ICfUnknown {
public:
    uint32_t CF_CALL AddRef() noexcept override
    {
        ++add_refs;
        return ++references;
    }
    uint32_t CF_CALL Release() noexcept override
    {
        ++releases;
        return --references;
    }
    CFRESULT CF_CALL QueryInterface(const CfGuid*, void** out) noexcept override
    {
        ++queries;
        if (out != nullptr) *out = nullptr;
        return RESULT_NO_INTERFACE;
    }

    // What a variant's `unk` holds: the address of the interface.
    void* unknown() noexcept { return static_cast<ICfUnknown*>(this); }

    uint32_t references = 1;  // the creator's
    uint32_t add_refs = 0;
    uint32_t releases = 0;
    uint32_t queries = 0;
};

}  // namespace core_tests

#endif  // CF_CORE_TESTS_COUNTING_OBJECT_H
