// Live counters: relaxed atomics, since they order nothing; a reader only wants the number.
#include "live_counters.h"

#include <atomic>
#include <cstdint>

#include "boundary.h"

namespace {

// The create and destroy hooks below move these two counts by one, and the debug functions read
// them. A string counts once per heap block, however many references share it: one block held
// three times adds 1.
std::atomic<uint32_t> live_strings{0};
std::atomic<uint32_t> live_arrays{0};

}  // namespace

namespace cf::core {

void string_created() noexcept
{
    live_strings.fetch_add(1, std::memory_order_relaxed);
}

void string_destroyed() noexcept
{
    live_strings.fetch_sub(1, std::memory_order_relaxed);
}

void array_created() noexcept
{
    live_arrays.fetch_add(1, std::memory_order_relaxed);
}

void array_destroyed() noexcept
{
    live_arrays.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace cf::core

// The number is a snapshot, exact only while no other thread creates or destroys strings.
uint32_t CfDebugLiveStrings(void)
{
    return cf::core::answer<uint32_t>(0, [] { return live_strings.load(std::memory_order_relaxed); });
}

uint32_t CfDebugLiveArrays(void)
{
    return cf::core::answer<uint32_t>(0, [] { return live_arrays.load(std::memory_order_relaxed); });
}
