#include "store/reader_slots.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/platform.h"

namespace VizAru {
namespace {

constexpr std::size_t kWords = ReaderSlots::kSlots / 64;
static_assert(ReaderSlots::kSlots % 64 == 0, "the numbers are taken in words of 64");

// A thread's slot holds its number plus one, or, for a thread that found every number taken,
// kSlots plus one plus a shared number, which it does not give back.
void thread_ended(void* held) noexcept;

// Only trivially destroyed members besides the thread slot: threads still reading while the
// process exits find the numbers as they were. The slot goes when the module is unloaded, so
// that no thread-end call reaches code that is gone.
struct Numbers {
    std::atomic<std::uint64_t> taken[kWords] = {};
    std::atomic<std::size_t> high{0};
    cf::platform::ThreadValue slot{&thread_ended};

    std::uintptr_t take() noexcept
    {
        for (std::size_t word = 0; word < kWords; ++word) {
            std::uint64_t seen = taken[word].load(std::memory_order_relaxed);
            while (~seen != 0) {
                const int bit = __builtin_ctzll(~seen);
                if (taken[word].compare_exchange_weak(seen, seen | (std::uint64_t{1} << bit),
                                                      std::memory_order_acq_rel)) {
                    const std::size_t number = word * 64 + static_cast<std::size_t>(bit);
                    raise_high(number + 1);
                    return number + 1;
                }
            }
        }
        // Every number is held by a live thread: share one, spread by the thread's id.
        const std::size_t shared = std::hash<std::thread::id>{}(std::this_thread::get_id()) % ReaderSlots::kSlots;
        return ReaderSlots::kSlots + 1 + shared;
    }
    // Before the thread's first count, so that a writer that misses the count sees the number.
    void raise_high(std::size_t to) noexcept
    {
        std::size_t top = high.load(std::memory_order_seq_cst);
        while (top < to && !high.compare_exchange_weak(top, to, std::memory_order_seq_cst)) {
        }
    }
    void give_back(std::uintptr_t held) noexcept
    {
        if (held == 0 || held > ReaderSlots::kSlots) return;
        const std::size_t number = held - 1;
        taken[number / 64].fetch_and(~(std::uint64_t{1} << (number % 64)), std::memory_order_acq_rel);
    }
};

Numbers& numbers() noexcept
{
    static Numbers instance;
    return instance;
}

void thread_ended(void* held) noexcept
{
    numbers().give_back(reinterpret_cast<std::uintptr_t>(held));
}

}  // namespace

std::size_t ReaderSlots::of_this_thread() noexcept
{
    Numbers& all = numbers();
    std::uintptr_t held = all.slot.get();
    if (held == 0) {
        held = all.take();
        all.slot.set(held);
        // Without a system slot the number would be new on every call: share the last one.
        if (all.slot.get() != held) {
            all.give_back(held);
            all.raise_high(kSlots);
            return kSlots - 1;
        }
    }
    return (held - 1) % kSlots;
}

std::size_t ReaderSlots::in_use() noexcept
{
    // A thread past kSlots shares a number below it, so every counter may then be in use.
    const std::size_t high = numbers().high.load(std::memory_order_seq_cst);
    return high < kSlots ? high : kSlots;
}

}  // namespace VizAru
