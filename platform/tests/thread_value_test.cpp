// ThreadValue: each thread sees its own value, and a thread that ends holding one is followed by
// the thread-end call with it, until the value's slot is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using cf::platform::ThreadValue;

std::mutex ended_mutex;
std::vector<std::uintptr_t> ended;

void note_end(void* value)
{
    std::lock_guard<std::mutex> guard(ended_mutex);
    ended.push_back(reinterpret_cast<std::uintptr_t>(value));
}

std::vector<std::uintptr_t> take_ended()
{
    std::lock_guard<std::mutex> guard(ended_mutex);
    std::vector<std::uintptr_t> taken;
    taken.swap(ended);
    return taken;
}

TEST(PlatformThreadValue, AThreadThatEndsHoldingAValueIsFollowedByTheCall)
{
    struct Case {
        const char* what;
        std::function<void(ThreadValue&)> on_thread;
        std::vector<std::uintptr_t> calls;
    };
    const Case cases[] = {
        {"a value set", [](ThreadValue& v) { v.set(7); }, {7}},
        {"the last of several values", [](ThreadValue& v) { v.set(3); v.set(11); }, {11}},
        {"nothing set", [](ThreadValue&) {}, {}},
        {"a value set and cleared", [](ThreadValue& v) { v.set(5); v.set(0); }, {}},
    };
    ThreadValue value(&note_end);
    value.set(99);  // this thread's own, which no other thread sees
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)take_ended();
        std::uintptr_t seen_first = 1;
        std::thread thread([&] {
            seen_first = value.get();
            c.on_thread(value);
        });
        thread.join();
        EXPECT_EQ(seen_first, 0u) << "a new thread starts with 0";
        EXPECT_EQ(take_ended(), c.calls);
        EXPECT_EQ(value.get(), 99u);
    }
    value.set(0);
}

TEST(PlatformThreadValue, NoCallFollowsOnceTheSlotIsGivenBack)
{
    (void)take_ended();
    auto value = std::make_unique<ThreadValue>(&note_end);
    std::atomic<bool> set{false};
    std::atomic<bool> gone{false};
    std::thread thread([&] {
        value->set(42);
        set.store(true);
        while (!gone.load()) std::this_thread::yield();  // ends only after the slot went
    });
    while (!set.load()) std::this_thread::yield();
    value.reset();
    (void)take_ended();  // Windows hands held values over while the slot goes
    gone.store(true);
    thread.join();
    EXPECT_TRUE(take_ended().empty());
}

}  // namespace
