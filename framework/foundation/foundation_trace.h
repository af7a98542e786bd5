// The foundation library's own trace engine ("Core"/"Foundation"), created when the library is
// loaded and destroyed when it is unloaded.
#ifndef CF_FOUNDATION_TRACE_H
#define CF_FOUNDATION_TRACE_H

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "cf/cf_handles.hpp"
#include "cf/cf_types.h"

namespace cf::foundation {

// Whether level-2 messages are written now; callers that compute a parameter ask this first.
bool tracing_failures() noexcept;

// Writes a level-2 message whose %1, %2, ... are the given texts (at most nine). Checks the
// level word before building anything; never fails and never throws, so that tracing cannot
// change the result of the call that reports.
void trace_failure(const char* text, std::initializer_list<std::string_view> params) noexcept;

// Runs `write` (which builds parameters and calls trace_failure) only when level-2 messages are
// written; what it throws becomes a result that is dropped, so that tracing never changes the
// result being reported.
template <class Write>
void when_tracing_failures(Write&& write) noexcept
{
    if (!tracing_failures()) return;
    (void)cf::guarded([&] {
        std::forward<Write>(write)();
        return RESULT_OK;
    });
}

// "0x" and eight upper-case hexadecimal digits, as result codes appear in messages.
std::string result_text(CFRESULT result);

}  // namespace cf::foundation

#endif  // CF_FOUNDATION_TRACE_H
