// Live counters. Every string and array made or freed anywhere in the process counts here, so
// one shared word would be written by every thread for every answer it makes. Each thread counts
// instead on a line of its own, and the counts are summed only when someone asks for them. A
// thread's line is its own from its first count; when it ends, the line goes to the next new
// thread, with its counts in it, so that the sum stays exact whichever thread made or freed
// what. A string made on one thread and freed on another leaves +1 on one line and -1 on the
// other, hence signed counts and a sum that wraps like the one word did.
#include "live_counters.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "boundary.h"
#include "platform/platform.h"

namespace {

struct alignas(64) Counts {
    std::atomic<int64_t> strings{0};
    std::atomic<int64_t> arrays{0};
    Counts* next_free = nullptr;  // while no thread holds the line
};

class Registry {
public:
    // The calling thread's line, or the shared one when the system has no slot or no memory.
    Counts& mine() noexcept
    {
        if (const std::uintptr_t held = slot_.get(); held != 0) return *reinterpret_cast<Counts*>(held);
        Counts* line = take();
        if (line == nullptr) return shared_;
        slot_.set(reinterpret_cast<std::uintptr_t>(line));
        // Without a slot every count would take a line of its own.
        if (slot_.get() != reinterpret_cast<std::uintptr_t>(line)) {
            give_back(line);
            return shared_;
        }
        return *line;
    }

    int64_t sum(std::atomic<int64_t> Counts::*field) noexcept
    {
        std::lock_guard<std::mutex> guard(mutex_);
        int64_t total = (shared_.*field).load(std::memory_order_acquire);
        for (const Chunk* chunk = chunks_; chunk != nullptr; chunk = chunk->next)
            for (std::size_t i = 0; i < chunk->used; ++i)
                total += (chunk->lines[i].*field).load(std::memory_order_acquire);
        return total;
    }

    // Made on first use and never taken down: strings are freed by other libraries' static
    // objects and by threads still running while the process exits.
    static Registry& registry() noexcept
    {
        alignas(Registry) static unsigned char storage[sizeof(Registry)];
        static Registry& instance = *new (storage) Registry;
        return instance;
    }

private:
    // Lines are made a chunk at a time and kept: a thread holds a pointer to its own, and a
    // line keeps what its threads counted.
    struct Chunk {
        static constexpr std::size_t kLines = 32;
        Counts lines[kLines];
        std::size_t used = 0;
        Chunk* next = nullptr;
    };

    Counts* take() noexcept
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (Counts* line = free_; line != nullptr) {
            free_ = line->next_free;
            return line;
        }
        if (chunks_ == nullptr || chunks_->used == Chunk::kLines) {
            Chunk* chunk = new (std::nothrow) Chunk;
            if (chunk == nullptr) return nullptr;
            chunk->next = chunks_;
            chunks_ = chunk;
        }
        return &chunks_->lines[chunks_->used++];
    }
    void give_back(Counts* line) noexcept
    {
        std::lock_guard<std::mutex> guard(mutex_);
        line->next_free = free_;
        free_ = line;
    }
    static void thread_ended(void* line) noexcept { registry().give_back(static_cast<Counts*>(line)); }

    std::mutex mutex_;
    Counts shared_;
    Chunk* chunks_ = nullptr;
    Counts* free_ = nullptr;
    cf::platform::ThreadValue slot_{&Registry::thread_ended};
};

Counts& counts() noexcept
{
    return Registry::registry().mine();
}

uint32_t wrapped(int64_t total) noexcept
{
    return static_cast<uint32_t>(static_cast<uint64_t>(total));
}

}  // namespace

namespace cf::core {

void string_created() noexcept
{
    counts().strings.fetch_add(1, std::memory_order_release);
}

void string_destroyed() noexcept
{
    counts().strings.fetch_sub(1, std::memory_order_release);
}

void array_created() noexcept
{
    counts().arrays.fetch_add(1, std::memory_order_release);
}

void array_destroyed() noexcept
{
    counts().arrays.fetch_sub(1, std::memory_order_release);
}

}  // namespace cf::core

uint32_t CfDebugLiveStrings(void)
{
    return cf::core::answer<uint32_t>(0, [] { return wrapped(Registry::registry().sum(&Counts::strings)); });
}

uint32_t CfDebugLiveArrays(void)
{
    return cf::core::answer<uint32_t>(0, [] { return wrapped(Registry::registry().sum(&Counts::arrays)); });
}
