// The component's lock. Everything that changes the store takes it exclusively; no data source
// is called while it is held, so a plug-in calling back into the component never finds it taken
// by its own thread. The holder may still take it again on the same thread, and Read and ReadAll,
// which only copy from the store, share it with each other and on a thread that already holds it
// exclusively simply re-enter. To every caller each operation is still one step.
//
// Each reading thread counts its holds on a cache line of its own, so that readers on many
// processors never write a line that another reader writes, as a reader/writer lock's one count
// or readers sharing a stripe would have them do: a reader raises its own slot's count and looks
// whether a writer is at work; a writer announces itself, then waits until every slot in use has
// come down to zero. Both sides use sequentially consistent operations, so at least one of them
// sees the other. Writers take turns on a system lock, on which readers that met a writer also
// wait, so that a stream of readers cannot keep a writer out. A thread's slot number is given
// once, on its first read, and taken back when the thread ends (store/reader_slots.h).
#ifndef USERPROFILE_PROFILE_LOCK_H
#define USERPROFILE_PROFILE_LOCK_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "store/reader_slots.h"

namespace VizAru {

class ProfileLock;

class ProfileLock {
public:
    // How lock_shared took the lock, for unlock_shared.
    enum class Hold : unsigned char {
        shared,     // a count in the thread's slot
        reentered,  // the caller's own exclusive hold, once more
    };

    ProfileLock() = default;
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;

    void lock()
    {
        const auto me = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        writers_.lock();
        writing_.store(true, std::memory_order_seq_cst);
        wait_for_readers();
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() noexcept
    {
        if (--depth_ == 0) {
            owner_.store(std::thread::id(), std::memory_order_relaxed);
            writing_.store(false, std::memory_order_seq_cst);
            writers_.unlock();
        }
    }

    Hold lock_shared()
    {
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            ++depth_;
            return Hold::reentered;
        }
        std::atomic<unsigned>& count = slot_of_this_thread();
        const auto me = reinterpret_cast<std::uintptr_t>(this);
        if (reading_lock().get() == me) {
            // A reader that reads again while it reads must not wait for a writer that waits
            // for it: its first hold keeps writers out, so this one counts without looking.
            count.fetch_add(1, std::memory_order_seq_cst);
            reading_depth().set(reading_depth().get() + 1);
            return Hold::shared;
        }
        for (;;) {
            count.fetch_add(1, std::memory_order_seq_cst);
            if (!writing_.load(std::memory_order_seq_cst)) break;
            // A writer is at work or waits for the readers: step back and wait for its turn to end.
            count.fetch_sub(1, std::memory_order_seq_cst);
            writers_.lock_shared();
            writers_.unlock_shared();
        }
        if (reading_lock().get() == 0) {
            reading_lock().set(me);
            reading_depth().set(1);
        }
        return Hold::shared;
    }
    void unlock_shared(Hold hold) noexcept
    {
        if (hold == Hold::reentered) {
            unlock();
            return;
        }
        if (reading_lock().get() == reinterpret_cast<std::uintptr_t>(this)) {
            const std::uintptr_t depth = reading_depth().get() - 1;
            reading_depth().set(depth);
            if (depth == 0) reading_lock().set(0);
        }
        slot_of_this_thread().fetch_sub(1, std::memory_order_seq_cst);
    }

private:
    struct alignas(64) Slot {
        std::atomic<unsigned> readers{0};
    };
    // The lock this thread holds shared, and how many times (a thread that reads two
    // components at once is told only of the first): kept by the system per thread, since a
    // module loaded at run time keeps no `thread_local` (see cf::platform::ThreadValue).
    static cf::platform::ThreadValue& reading_lock() noexcept
    {
        static cf::platform::ThreadValue value;
        return value;
    }
    static cf::platform::ThreadValue& reading_depth() noexcept
    {
        static cf::platform::ThreadValue value;
        return value;
    }

    std::atomic<unsigned>& slot_of_this_thread() noexcept
    {
        return slots_[ReaderSlots::of_this_thread()].readers;
    }

    void wait_for_readers() noexcept
    {
        // Read after the announcement: a reader numbered later counts after it, and so sees it.
        const std::size_t in_use = ReaderSlots::in_use();
        for (std::size_t i = 0; i < in_use; ++i) {
            Slot& slot = slots_[i];
            // Readers hold the lock for microseconds as a rule, so the writer first spins: giving
            // its processor away could keep it (and every reader that waits behind it) off for a
            // whole time slice of another process. A whole-context export holds the lock longer,
            // and then the writer sleeps rather than spin.
            for (unsigned tries = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++tries) {
                if (tries < 4000)
                    relax();
                else if (tries < 4100)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
    static void relax() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    Slot slots_[ReaderSlots::kSlots];
    std::atomic<bool> writing_{false};
    cf::platform::SharedMutex writers_;  // std::shared_mutex but on Windows
    // Only the owning thread writes these while it holds the lock exclusively; other threads
    // compare the owner with their own id, which can never match a value they did not store.
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;
};

using WriteGuard = std::unique_lock<ProfileLock>;

class ReadGuard {
public:
    explicit ReadGuard(ProfileLock& lock) : lock_(&lock), hold_(lock.lock_shared()) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock() noexcept
    {
        if (lock_ != nullptr) lock_->unlock_shared(hold_);
        lock_ = nullptr;
    }

private:
    ProfileLock* lock_;
    ProfileLock::Hold hold_;
};

}  // namespace VizAru

#endif  // USERPROFILE_PROFILE_LOCK_H
