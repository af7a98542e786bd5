// ReaderSlots: threads that read at once count on slots of their own, whatever their ids, and a
// thread's slot goes to a later thread once it has ended, so the slots in use stay as few as the
// threads that read at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "store/reader_slots.h"

using VizAru::ReaderSlots;

namespace {

// Runs `count` threads that are all alive at once, each asking its number twice; gives the numbers.
std::vector<std::size_t> numbers_of_threads_alive_at_once(int count, bool& steady)
{
    std::vector<std::size_t> numbers(static_cast<std::size_t>(count));
    std::vector<char> same(static_cast<std::size_t>(count), 0);
    std::atomic<int> asked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            const std::size_t first = ReaderSlots::of_this_thread();
            asked.fetch_add(1);
            while (asked.load() < count) std::this_thread::yield();  // every thread lives until all asked
            numbers[static_cast<std::size_t>(t)] = first;
            same[static_cast<std::size_t>(t)] = ReaderSlots::of_this_thread() == first;
        });
    }
    for (std::thread& thread : threads) thread.join();
    steady = std::all_of(same.begin(), same.end(), [](char s) { return s != 0; });
    return numbers;
}

TEST(ReaderSlotsTest, ThreadsAliveAtOnceHaveSlotsOfTheirOwnAndLaterThreadsReuseThem)
{
    constexpr int kThreads = 16;
    std::size_t in_use_after_first = 0;
    for (int generation = 0; generation < 4; ++generation) {
        SCOPED_TRACE("generation " + std::to_string(generation));
        bool steady = false;
        const std::vector<std::size_t> numbers = numbers_of_threads_alive_at_once(kThreads, steady);
        EXPECT_TRUE(steady) << "a thread keeps its number while it lives";
        EXPECT_EQ(std::set<std::size_t>(numbers.begin(), numbers.end()).size(), numbers.size())
            << "two threads alive at once share a slot";
        for (const std::size_t number : numbers) EXPECT_LT(number, ReaderSlots::in_use());
        if (generation == 0)
            in_use_after_first = ReaderSlots::in_use();
        else
            EXPECT_EQ(ReaderSlots::in_use(), in_use_after_first) << "ended threads' slots were not reused";
    }
}

}  // namespace
