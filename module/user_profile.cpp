#include "module/user_profile.h"

#include <new>

#include "module/trace.h"

namespace VizAru {

CUserProfile* CUserProfile::create()
{
    return new CUserProfile();
}

CUserProfile::CUserProfile() = default;

// Contexts go first, in key order, each taking its users and data-source reference with it;
// then the lock and the creation string (members and bases in reverse order).
CUserProfile::~CUserProfile()
{
    for (auto& entry : contexts_) entry.second.reset();
    contexts_.clear();
}

void CUserProfile::Destroy(uint32_t flags) noexcept
{
    if ((flags & 1u) != 0) {
        delete this;
    } else {
        this->~CUserProfile();
    }
}

// Every operation stops exceptions here; what the operation does not handle itself becomes a
// result code (RESULT_OUT_OF_MEMORY for a failed allocation).
// Initialize and Commit trace what their guarded steps do not catch themselves (copying the
// argument, building the parameters) the same way, and answer RESULT_FAIL.
CFRESULT CUserProfile::Initialize(CFSTR systemContext) noexcept
{
    return cf::guarded([&] {
        try {
            return initialize(systemContext);
        } catch (const std::exception& error) {
            trace::with_exception(trace::kFailure, "Can not initialize UserProfileDatasource, Exception: ", error);
            return RESULT_FAIL;
        }
    });
}

CFRESULT CUserProfile::Read(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept
{
    return cf::guarded([&] { return read(context, user, key, value); });
}

CFRESULT CUserProfile::Add(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept
{
    return cf::guarded([&] { return add(context, user, key, value); });
}

CFRESULT CUserProfile::Update(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept
{
    return cf::guarded([&] { return update(context, user, key, value); });
}

CFRESULT CUserProfile::Remove(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept
{
    return cf::guarded([&] { return remove(context, user, key, value); });
}

CFRESULT CUserProfile::RemoveKey(CFSTR context, CFSTR user, CFSTR key) noexcept
{
    return cf::guarded([&] { return remove_key(context, user, key); });
}

CFRESULT CUserProfile::RemoveUser(CFSTR context, CFSTR user) noexcept
{
    return cf::guarded([&] { return remove_user(context, user); });
}

CFRESULT CUserProfile::ReadAll(CFSTR context, CFSTR user, CfVariant* profile) noexcept
{
    return cf::guarded([&] { return read_all(context, user, profile); });
}

CFRESULT CUserProfile::Commit(CFSTR context) noexcept
{
    return cf::guarded([&] {
        try {
            return commit(context);
        } catch (const std::exception& error) {
            trace::with_exception(trace::kFailure, "CUserProfile::Commit failed, Exception: ", error);
            return RESULT_FAIL;
        }
    });
}

CFRESULT CUserProfile::Refresh(CFSTR context) noexcept
{
    return cf::guarded([&] {
        try {
            return refresh(context);
        } catch (const std::exception& error) {
            trace::with_exception(trace::kFailure, "CUserProfile::Refresh failed, Exception: ", error);
            return RESULT_FAIL;
        }
    });
}

CFRESULT CUserProfile::WaitForChange(CFSTR context, uint32_t timeoutMs) noexcept
{
    return cf::guarded([&] {
        try {
            return wait_for_change(context, timeoutMs);
        } catch (const std::exception& error) {
            trace::with_exception(trace::kFailure, "CUserProfile::WaitForChange failed, Exception: ", error);
            return RESULT_FAIL;
        }
    });
}

}  // namespace VizAru
