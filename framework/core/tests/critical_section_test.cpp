// Critical sections: recursive on one thread, exclusive between threads.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "checks.h"
#include "live_objects.h"

namespace {

using namespace core_tests;
using CoreCriticalSection = CoreTest;

// Each enter is paired with its own leave before the delete, and `impl` shows the state: set by
// initialising, null again after deleting.
TEST_F(CoreCriticalSection, SameThreadEntersTwice)
{
    CfCriticalSection cs{nullptr};
    ASSERT_TRUE(ResultIs(CfInitializeCriticalSection(&cs), RESULT_OK));
    EXPECT_NE(cs.impl, nullptr);
    EXPECT_TRUE(ResultIs(CfEnterCriticalSection(&cs), RESULT_OK));
    EXPECT_TRUE(ResultIs(CfEnterCriticalSection(&cs), RESULT_OK));
    EXPECT_TRUE(ResultIs(CfLeaveCriticalSection(&cs), RESULT_OK));
    EXPECT_TRUE(ResultIs(CfLeaveCriticalSection(&cs), RESULT_OK));
    EXPECT_TRUE(ResultIs(CfDeleteCriticalSection(&cs), RESULT_OK));
    EXPECT_EQ(cs.impl, nullptr);
}

// The other thread must not get in while this one holds the section, however often it entered;
// the pause only gives a wrong implementation the time to show itself.
TEST_F(CoreCriticalSection, AnotherThreadWaitsUntilTheLastLeave)
{
    CfCriticalSection cs{nullptr};
    ASSERT_TRUE(ResultIs(CfInitializeCriticalSection(&cs), RESULT_OK));
    ASSERT_TRUE(ResultIs(CfEnterCriticalSection(&cs), RESULT_OK));
    ASSERT_TRUE(ResultIs(CfEnterCriticalSection(&cs), RESULT_OK));

    std::atomic<bool> started{false};
    std::atomic<bool> entered{false};
    std::thread other([&] {
        started = true;
        // On an error the thread ends without setting `entered`, so the last check reports it.
        if (CfEnterCriticalSection(&cs) != RESULT_OK) return;
        entered = true;
        (void)CfLeaveCriticalSection(&cs);
    });
    while (!started) std::this_thread::yield();
    // `started` only proves that the thread runs, not that it has reached the enter call; the
    // pause covers that gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered) << "entered while held twice";
    // This takes the hold from two to one, which must not let the other thread in yet.
    ASSERT_TRUE(ResultIs(CfLeaveCriticalSection(&cs), RESULT_OK));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered) << "entered while still held once";
    ASSERT_TRUE(ResultIs(CfLeaveCriticalSection(&cs), RESULT_OK));
    // Joining comes before the final check and the delete, so the other thread has entered and
    // left the section by then.
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(ResultIs(CfDeleteCriticalSection(&cs), RESULT_OK));
}

// Entering twice in each round also tests recursion under contention, where a section released by
// the first leave would let another thread in early.
TEST_F(CoreCriticalSection, ExcludesOtherThreads)
{
    CfCriticalSection cs{nullptr};
    ASSERT_TRUE(ResultIs(CfInitializeCriticalSection(&cs), RESULT_OK));
    long counter = 0;  // deliberately not atomic: the section is what protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                (void)CfEnterCriticalSection(&cs);
                (void)CfEnterCriticalSection(&cs);
                // A read followed by a separate write: two threads overlapping here would lose an
                // increment and end below 80000.
                counter = counter + 1;
                (void)CfLeaveCriticalSection(&cs);
                (void)CfLeaveCriticalSection(&cs);
            }
        });
    }
    // After the joins the counter can be read without the section, and nobody is using the section
    // when it is deleted.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_TRUE(ResultIs(CfDeleteCriticalSection(&cs), RESULT_OK));
}

}  // namespace
