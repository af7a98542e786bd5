// Allocation faults for tests: the program's operator new fails on a chosen call. Modules that
// the test program loads use the program's operator new too (the program exports it), so a
// fault reaches the component and the core library as it would when memory runs out.
// Works where symbols interpose (ELF); elsewhere `available()` is false and tests skip.
#ifndef USERPROFILE_TESTS_ALLOCATION_FAULTS_H
#define USERPROFILE_TESTS_ALLOCATION_FAULTS_H

#include <cstdint>

namespace support {

class AllocationFaults {
public:
    static bool available() noexcept;
    // From now on, the `nth` allocation (1 = the next one) fails, and so does every later one
    // while `sticky` is set; until disarm().
    static void arm(uint64_t nth, bool sticky = false) noexcept;
    static void disarm() noexcept;
    // Whether an armed fault has been hit since arm().
    static bool hit() noexcept;
};

// Arms on construction, disarms at the end of the scope.
class FailingAllocations {
public:
    explicit FailingAllocations(uint64_t nth, bool sticky = false) noexcept { AllocationFaults::arm(nth, sticky); }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
    ~FailingAllocations() { AllocationFaults::disarm(); }
};

}  // namespace support

#endif  // USERPROFILE_TESTS_ALLOCATION_FAULTS_H
