// CCfAtomicRefCount: the framework's reference counter, a 32-bit count, 0 at construction,
// changed only by atomic increment (relaxed) and decrement (acq_rel, so that the thread that
// destroys the owner sees every write made before the other holders let go).
#ifndef CF_CXX_ATOMIC_REF_COUNT_H
#define CF_CXX_ATOMIC_REF_COUNT_H

#include <atomic>
#include <cstdint>

namespace cf {

class CCfAtomicRefCount {
public:
    // Virtual slot 0 is the destructor: the counter's layout is pinned with it.
    virtual ~CCfAtomicRefCount() = default;
    uint32_t increment() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Returns the new count; when it is 0 the caller destroys the owner.
    uint32_t decrement() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    uint32_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> count_{0};
};

}  // namespace cf

#endif  // CF_CXX_ATOMIC_REF_COUNT_H
