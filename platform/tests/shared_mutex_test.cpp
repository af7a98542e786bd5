// The reader/writer lock the component's store is guarded by. The MinGW runtime's
// std::shared_mutex, which the Windows build once used, deadlocked now and then under this very
// load and once let a reader in beside a writer; the test waits for its workers with a hang
// guard, so that a deadlock fails the test instead of stopping the suite. Workers are joined
// when they finish and let go only when they hang: with MinGW's thread library, a thread started
// while a detached one ends now and then never runs.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using cf::platform::SharedMutex;

// Writers raise both counters under the exclusive lock; a reader that sees them differ, or any
// holder that finds a writer beside itself, shows the lock letting two parties in.
struct Guarded {
    SharedMutex mutex;
    long first = 0;
    long second = 0;
    std::atomic<int> writers_inside{0};
    std::atomic<int> readers_inside{0};
};

struct Contention {
    static constexpr std::size_t kLocks = 64;
    std::array<Guarded, kLocks> guarded;
    std::atomic<long> overlaps{0};
};

void write_many(Contention& c, std::size_t start, long rounds)
{
    for (long i = 0; i < rounds; ++i) {
        Guarded& g = c.guarded[(start + static_cast<std::size_t>(i)) % Contention::kLocks];
        const std::lock_guard<SharedMutex> hold(g.mutex);
        if (g.writers_inside.fetch_add(1) != 0 || g.readers_inside.load() != 0) ++c.overlaps;
        ++g.first;
        ++g.second;
        g.writers_inside.fetch_sub(1);
    }
}

void read_many(Contention& c, std::size_t start, long rounds)
{
    for (long i = 0; i < rounds; ++i) {
        Guarded& g = c.guarded[(start + static_cast<std::size_t>(i)) % Contention::kLocks];
        const std::shared_lock<SharedMutex> hold(g.mutex);
        g.readers_inside.fetch_add(1);
        if (g.writers_inside.load() != 0 || g.first != g.second) ++c.overlaps;
        g.readers_inside.fetch_sub(1);
    }
}

// A hang guard, not a speed goal: the whole load takes a few seconds even under Wine.
constexpr auto kHangGuard = std::chrono::seconds(120);

TEST(PlatformSharedMutex, WritersExcludeEveryoneUnderHeavyContention)
{
    constexpr int kWriters = 3;
    constexpr int kReaders = 3;
    constexpr long kRounds = 400000;
    // Shared with the workers, so that workers left waiting by a deadlock keep it alive.
    const auto contention = std::make_shared<Contention>();
    std::vector<std::future<void>> finished;
    std::vector<std::thread> workers;
    for (int n = 0; n < kWriters + kReaders; ++n) {
        auto done = std::make_shared<std::promise<void>>();
        finished.push_back(done->get_future());
        const bool writer = n < kWriters;
        workers.emplace_back([contention, done, writer, n] {
            if (writer)
                write_many(*contention, static_cast<std::size_t>(n), kRounds);
            else
                read_many(*contention, static_cast<std::size_t>(n), kRounds);
            done->set_value();
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    bool all_finished = true;
    for (auto& f : finished) all_finished = all_finished && f.wait_until(deadline) == std::future_status::ready;
    for (auto& worker : workers) {
        if (all_finished)
            worker.join();
        else
            worker.detach();
    }
    ASSERT_TRUE(all_finished) << "a worker never finished: deadlock";

    EXPECT_EQ(contention->overlaps.load(), 0);
    long writes = 0;
    for (const Guarded& g : contention->guarded) {
        EXPECT_EQ(g.first, g.second);
        writes += g.first;
    }
    EXPECT_EQ(writes, kWriters * kRounds);
}

TEST(PlatformSharedMutex, ReadersShareAndAWriterWaitsForThemAll)
{
    const auto mutex = std::make_shared<SharedMutex>();
    mutex->lock_shared();

    // A second reader gets in while the first holds the lock.
    auto read = std::make_shared<std::promise<void>>();
    auto reader_done = read->get_future();
    std::thread reader([mutex, read] {
        mutex->lock_shared();
        mutex->unlock_shared();
        read->set_value();
    });
    if (reader_done.wait_for(kHangGuard) != std::future_status::ready) {
        reader.detach();
        mutex->unlock_shared();
        FAIL() << "a reader waited for a reader";
    }
    reader.join();

    // A writer does not, and gets in once the reader has gone.
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::promise<void>>();
    auto writer_done = released->get_future();
    std::thread writer([mutex, entered, released] {
        mutex->lock();
        entered->store(true);
        mutex->unlock();
        released->set_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered->load()) << "the writer got in beside a reader";
    mutex->unlock_shared();
    if (writer_done.wait_for(kHangGuard) != std::future_status::ready) {
        writer.detach();
        FAIL() << "the writer never got in";
    }
    writer.join();
    EXPECT_TRUE(entered->load());

    // The free lock can be taken both ways again.
    mutex->lock();
    mutex->unlock();
    mutex->lock_shared();
    mutex->unlock_shared();
}

}  // namespace
