// Critical sections: a recursive mutex on the heap, so that the caller's record stays one
// pointer wide whatever the standard library's mutex looks like.
#include <mutex>
#include <new>

#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"

namespace {

std::recursive_mutex* mutex_of(const CfCriticalSection& cs) noexcept
{
    return static_cast<std::recursive_mutex*>(cs.impl);
}

[[nodiscard]] CFRESULT initialize(CfCriticalSection* cs) noexcept
{
    if (cs == nullptr) return RESULT_NULL_POINTER;
    auto* mutex = new (std::nothrow) std::recursive_mutex;
    if (mutex == nullptr) return RESULT_OUT_OF_MEMORY;
    cs->impl = mutex;
    return RESULT_OK;
}

// The mutex of an initialised section, or the result that refuses the call.
[[nodiscard]] CFRESULT live_mutex(CfCriticalSection* cs, std::recursive_mutex** mutex) noexcept
{
    if (cs == nullptr) return RESULT_NULL_POINTER;
    if (cs->impl == nullptr) return RESULT_INVALID_ARG;
    *mutex = mutex_of(*cs);
    return RESULT_OK;
}

}  // namespace

CFRESULT CfInitializeCriticalSection(CfCriticalSection* cs)
{
    return cf::guarded([cs] { return initialize(cs); });
}

CFRESULT CfEnterCriticalSection(CfCriticalSection* cs)
{
    return cf::guarded([cs] {
        std::recursive_mutex* mutex = nullptr;
        CF_RETURN_IF_FAILED(live_mutex(cs, &mutex));
        mutex->lock();  // a system error here becomes a result through the converter
        return RESULT_OK;
    });
}

// Leaving a section that the calling thread does not hold is undefined, as for the mutex.
CFRESULT CfLeaveCriticalSection(CfCriticalSection* cs)
{
    return cf::guarded([cs] {
        std::recursive_mutex* mutex = nullptr;
        CF_RETURN_IF_FAILED(live_mutex(cs, &mutex));
        mutex->unlock();
        return RESULT_OK;
    });
}

CFRESULT CfDeleteCriticalSection(CfCriticalSection* cs)
{
    return cf::guarded([cs] {
        std::recursive_mutex* mutex = nullptr;
        CF_RETURN_IF_FAILED(live_mutex(cs, &mutex));
        delete mutex;
        cs->impl = nullptr;
        return RESULT_OK;
    });
}
