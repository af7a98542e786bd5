/*
 * Replaces the program's allocation functions with ones over malloc and free that can fail on
 * demand. Arming sets a countdown, which every allocation on any thread lowers until one reaches
 * the chosen call and fails; the state is global and atomic. Where the replacement isn't compiled
 * in, arming has no effect.
 */
#include "tests/support/allocation_faults.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__ELF__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define CF_ALLOCATION_FAULTS 1
#else
#define CF_ALLOCATION_FAULTS 0
#endif

namespace support {
namespace {
std::atomic<bool> g_armed{false};
std::atomic<bool> g_sticky{false};
std::atomic<bool> g_hit{false};
std::atomic<uint64_t> g_countdown{0};

[[maybe_unused]] bool should_fail() noexcept
{
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    if (g_hit.load(std::memory_order_relaxed) && g_sticky.load(std::memory_order_relaxed)) return true;
    // fetch_sub returns the old count, so with nth = 3 the calls see 3, 2 and 1, and the third
    // fails. Without sticky the count then wraps round to a huge number and later calls succeed.
    if (g_countdown.fetch_sub(1, std::memory_order_relaxed) == 1) {
        g_hit = true;
        return true;
    }
    return false;
}

#if CF_ALLOCATION_FAULTS
void* allocate(std::size_t size) noexcept
{
    if (should_fail()) return nullptr;
    // operator new must give a usable pointer even for size 0, where malloc may return null.
    return std::malloc(size == 0 ? 1 : size);
}
#endif
}  // namespace

bool AllocationFaults::available() noexcept
{
    return CF_ALLOCATION_FAULTS != 0;
}

void AllocationFaults::arm(uint64_t nth, bool sticky) noexcept
{
    g_hit = false;
    g_sticky = sticky;
    g_countdown = nth;
    // Set last, after the fault is described, since should_fail looks at this flag first.
    g_armed = available();
}

void AllocationFaults::disarm() noexcept
{
    g_armed = false;
}

bool AllocationFaults::hit() noexcept
{
    return g_hit.load();
}

}  // namespace support

#if CF_ALLOCATION_FAULTS
// The program's own allocation functions; exported, so loaded modules use them as well.
void* operator new(std::size_t size)
{
    if (void* p = support::allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = support::allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return support::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return support::allocate(size);
}
// All forms of delete use free, to match the malloc in allocate.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
#endif
