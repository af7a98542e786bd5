// ProfileLock: writers exclude readers and each other, readers share, a thread re-enters its own
// holds, and a reader that reads again while a writer waits for it is not made to wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "store/profile_lock.h"

using VizAru::ProfileLock;
using VizAru::ReadGuard;
using VizAru::WriteGuard;

namespace {

using namespace std::chrono_literals;

// Waits up to two seconds for `done`; a lock that never lets go fails the test instead of hanging it.
bool eventually(const std::atomic<bool>& done)
{
    for (int i = 0; i < 2000 && !done.load(); ++i) std::this_thread::sleep_for(1ms);
    return done.load();
}

TEST(ProfileLockTest, WhoWaitsForWhom)
{
    struct Case {
        const char* what;
        bool first_writes;   // the hold taken first, on this thread
        bool second_writes;  // the hold another thread then asks for
        bool second_waits;
    };
    const Case cases[] = {
        {"a reader beside a reader", false, false, false},
        {"a writer behind a reader", false, true, true},
        {"a reader behind a writer", true, false, true},
        {"a writer behind a writer", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileLock lock;
        std::atomic<bool> taken{false};
        std::thread other;
        {
            std::optional<ReadGuard> read;
            std::optional<WriteGuard> write;
            if (c.first_writes)
                write.emplace(lock);
            else
                read.emplace(lock);
            other = std::thread([&] {
                if (c.second_writes) {
                    WriteGuard guard(lock);
                    taken.store(true);
                } else {
                    ReadGuard guard(lock);
                    taken.store(true);
                }
            });
            if (c.second_waits) {
                std::this_thread::sleep_for(50ms);
                EXPECT_FALSE(taken.load()) << "the second hold came while the first was held";
            } else {
                EXPECT_TRUE(eventually(taken));
            }
        }
        EXPECT_TRUE(eventually(taken)) << "the second hold never came";
        other.join();
    }
}

TEST(ProfileLockTest, AThreadReentersItsOwnHolds)
{
    ProfileLock lock;
    {
        WriteGuard outer(lock);
        WriteGuard again(lock);
        ReadGuard reading(lock);  // a plug-in reading from inside a call that holds the lock
    }
    {
        ReadGuard outer(lock);
        ReadGuard again(lock);
    }
    // Everything was given back: another thread can write.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        WriteGuard guard(lock);
        written.store(true);
    });
    EXPECT_TRUE(eventually(written));
    writer.join();
}

TEST(ProfileLockTest, AReaderReadsAgainWhileAWriterWaitsForIt)
{
    ProfileLock lock;
    std::atomic<bool> written{false};
    std::thread writer;
    {
        ReadGuard outer(lock);
        writer = std::thread([&] {
            WriteGuard guard(lock);
            written.store(true);
        });
        std::this_thread::sleep_for(20ms);  // the writer has announced itself by now, as a rule
        {
            ReadGuard again(lock);
            EXPECT_FALSE(written.load());
        }
        // Given back out of order as well: the outer hold still keeps the writer out.
        ReadGuard third(lock);
        outer.unlock();
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(written.load()) << "the writer came in while a hold was left";
    }
    EXPECT_TRUE(eventually(written));
    writer.join();
}

// Writers change two numbers in two steps; readers on other threads must see them equal, and the
// count of changes must come out whole.
TEST(ProfileLockTest, ReadersSeeEachWriteWholeOrNotAtAll)
{
    ProfileLock lock;
    long first = 0;
    long second = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                ReadGuard guard(lock);
                if (first != second) torn.fetch_add(1);
            }
        });
    }
    constexpr int kWrites = 2000;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kWrites; ++i) {
                WriteGuard guard(lock);
                ++first;
                std::this_thread::yield();
                ++second;
            }
        });
    }
    for (std::size_t t = 6; t < threads.size(); ++t) threads[t].join();
    stop.store(true);
    for (std::size_t t = 0; t < 6; ++t) threads[t].join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, 2 * kWrites);
    EXPECT_EQ(second, 2 * kWrites);
}

}  // namespace
