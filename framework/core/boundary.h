// The boundary of the exported functions that answer with a value instead of a result code:
// the same converter as every other exported function, and `fallback` when anything throws.
#ifndef CF_CORE_BOUNDARY_H
#define CF_CORE_BOUNDARY_H

#include "cf/cf_handles.hpp"

namespace cf::core {

template <class T, class F>
T answer(T fallback, F&& produce) noexcept
{
    T out = fallback;
    (void)cf::guarded([&] {
        out = produce();
        return RESULT_OK;
    });
    return out;
}

}  // namespace cf::core

#endif  // CF_CORE_BOUNDARY_H
