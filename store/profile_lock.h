// The component's lock. Everything that changes the store, and everything that calls out to a
// data source, takes it exclusively and may take it again on the same thread (a plug-in may
// call back into the component from Load or Save). Read and ReadAll only copy from the store:
// they share it with each other, and on a thread that already holds it exclusively they
// simply re-enter. To every caller each operation is still one step.
#ifndef USERPROFILE_PROFILE_LOCK_H
#define USERPROFILE_PROFILE_LOCK_H

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace VizAru {

class ProfileLock {
public:
    void lock()
    {
        const auto me = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        mutex_.lock();
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() noexcept
    {
        if (--depth_ == 0) {
            owner_.store(std::thread::id(), std::memory_order_relaxed);
            mutex_.unlock();
        }
    }
    // Returns whether the caller re-entered its own exclusive hold.
    bool lock_shared()
    {
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            ++depth_;
            return true;
        }
        mutex_.lock_shared();
        return false;
    }
    void unlock_shared(bool reentered) noexcept
    {
        if (reentered)
            unlock();
        else
            mutex_.unlock_shared();
    }

private:
    cf::platform::SharedMutex mutex_;  // std::shared_mutex but on Windows
    // Only the owning thread writes these while it holds the mutex exclusively; other threads
    // compare the owner with their own id, which can never match a value they did not store.
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;
};

using WriteGuard = std::unique_lock<ProfileLock>;

class ReadGuard {
public:
    explicit ReadGuard(ProfileLock& lock) : lock_(&lock), reentered_(lock.lock_shared()) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock() noexcept
    {
        if (lock_ != nullptr) lock_->unlock_shared(reentered_);
        lock_ = nullptr;
    }

private:
    ProfileLock* lock_;
    bool reentered_;
};

}  // namespace VizAru

#endif  // USERPROFILE_PROFILE_LOCK_H
