#include "module/user_profile.h"

#include <new>
#include <utility>

#include "module/trace.h"

namespace VizAru {
namespace {

// The operations that report exceptions: a standard exception is traced first with the
// operation's message (the one `on_exception` points at when it is thrown) and answers
// RESULT_FAIL, an allocation failure `out_of_memory`; anything else answers as every
// operation's does.
template <class Operation>
CFRESULT guarded_and_traced(const messages::Exception* const& on_exception, CFRESULT out_of_memory,
                            Operation&& operation) noexcept
{
    return cf::guarded(std::forward<Operation>(operation), [&](const cf::Failure& failure) {
        if (failure.error == nullptr) return failure.result;
        trace::write(*on_exception, *failure.error);
        return failure.result == RESULT_OUT_OF_MEMORY ? out_of_memory : RESULT_FAIL;
    });
}

}  // namespace

// A context whose users load when first touched is made whole before an operation that needs
// every user; for every other context this is one lookup under the shared lock.
template <class Operation>
CFRESULT CUserProfile::whole_then(CFSTR context, Operation&& operation)
{
    const CFRESULT whole = make_whole(context);
    if (CF_FAILED(whole)) return whole;
    return operation();
}

CUserProfile* CUserProfile::create()
{
    return new CUserProfile();
}

CUserProfile::CUserProfile() = default;

// Contexts go first, in key order, each taking its users and data-source reference with it;
// then the lock and the creation string (members and bases in reverse order).
CUserProfile::~CUserProfile()
{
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
// result code: RESULT_OUT_OF_MEMORY for a failed allocation, except that Initialize and Commit
// are published to trace it as any standard exception and answer RESULT_FAIL.
CFRESULT CUserProfile::Initialize(CFSTR systemContext) noexcept
{
    ExceptionStage stage(messages::kInitializeFailed);
    return guarded_and_traced(stage.current(), RESULT_FAIL, [&] { return initialize(systemContext, stage, false); });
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
    return guarded_and_traced(&messages::kCommitFailed, RESULT_FAIL,
                              [&] { return commit(context); });
}

CFRESULT CUserProfile::Refresh(CFSTR context) noexcept
{
    return guarded_and_traced(&messages::kRefreshFailed, RESULT_OUT_OF_MEMORY,
                              [&] { return refresh(context); });
}

CFRESULT CUserProfile::StartReplace(CFSTR context) noexcept
{
    return guarded_and_traced(&messages::kReplaceFailed, RESULT_OUT_OF_MEMORY,
                              [&] { return whole_then(context, [&] { return start_replace(context); }); });
}

CFRESULT CUserProfile::WaitForChange(CFSTR context, uint32_t timeoutMs) noexcept
{
    return guarded_and_traced(&messages::kWaitFailed, RESULT_OUT_OF_MEMORY,
                              [&] { return wait_for_change(context, timeoutMs); });
}

CFRESULT CUserProfile::InitializeOnTouch(CFSTR systemContext) noexcept
{
    ExceptionStage stage(messages::kInitializeFailed);
    return guarded_and_traced(stage.current(), RESULT_FAIL, [&] { return initialize(systemContext, stage, true); });
}

}  // namespace VizAru
