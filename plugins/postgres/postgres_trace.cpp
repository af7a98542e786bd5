/*
 * Formats a retry notice as four text parameters and hands it to the shared trace engine, if that
 * level is enabled.
 */
#include "plugins/postgres/postgres_trace.h"

#include <cstdint>
#include <cstdio>

#include "plugins/common/source_trace.h"

namespace postgres_source::trace {
namespace {

constexpr std::uint32_t kRetry = 3;

}  // namespace

void retry(const char* operation, const char* label, const char* sqlstate, int attempt) noexcept
{
    const cf::trace::Engine& engine = profile_source::trace::engine();
    if (!engine.enabled(kRetry)) return;
    // Room for any 32-bit int: -2147483648 needs 11 characters plus the terminator.
    char number[16];
    const int written = std::snprintf(number, sizeof number, "%d", attempt);
    cf::trace::Params<4> params;
    params.add_text(operation);
    params.add_text(label);
    params.add_text(sqlstate);
    // A negative result means formatting failed and the buffer may be unset.
    params.add_text(written > 0 ? number : "?");
    params.write(engine, kRetry, "%1, server %2: retrying after SQLSTATE %3 (attempt %4)");
}

}  // namespace postgres_source::trace
