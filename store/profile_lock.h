// The component's lock: one recursive mutex that serialises the work on the store. Readers and
// writers take it through these guards, so that the kind of lock stays one decision.
#ifndef USERPROFILE_PROFILE_LOCK_H
#define USERPROFILE_PROFILE_LOCK_H

#include <mutex>

namespace VizAru {

class ProfileLock {
public:
    void lock() { mutex_.lock(); }
    void unlock() noexcept { mutex_.unlock(); }
    // Readers; a thread that holds the lock may take it again.
    void lock_shared() { mutex_.lock(); }
    void unlock_shared() noexcept { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

using WriteGuard = std::unique_lock<ProfileLock>;

class ReadGuard {
public:
    explicit ReadGuard(ProfileLock& lock) : lock_(&lock) { lock_->lock_shared(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock() noexcept
    {
        if (lock_ != nullptr) lock_->unlock_shared();
        lock_ = nullptr;
    }

private:
    ProfileLock* lock_;
};

}  // namespace VizAru

#endif  // USERPROFILE_PROFILE_LOCK_H
