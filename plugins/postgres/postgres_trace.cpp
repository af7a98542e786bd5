/*
 * Turns failures and retries into text messages on one shared engine, building the parameters only
 * when the message's level is enabled.
 */
#include "plugins/postgres/postgres_trace.h"

#include <cstdint>
#include <cstdio>

#include "cf/cf_trace.hpp"

namespace postgres_source::trace {
namespace {

constexpr std::uint32_t kFailure = 2;
constexpr std::uint32_t kRetry = 3;

// Constant initialization makes this ready before any dynamic initializer in another source file
// can pass it to create_engine.
constinit cf::trace::Engine g_engine;

}  // namespace

void create_engine() noexcept
{
    g_engine.create("Core", "UserProfilePostgres");
}

void destroy_engine() noexcept
{
    g_engine.destroy();
}

void failure(const char* operation, const char* label, const char* reason) noexcept
{
    if (!g_engine.enabled(kFailure)) return;
    // Parameters are added in the order of the placeholders %1 to %3.
    cf::trace::Params<3> params;
    params.add_text(operation);
    params.add_text(label);
    params.add_text(reason);
    params.write(g_engine, kFailure, "%1, server %2: %3");
}

void retry(const char* operation, const char* label, const char* sqlstate, int attempt) noexcept
{
    if (!g_engine.enabled(kRetry)) return;
    // Fits any 32-bit int: -2147483648 needs 11 characters plus the terminator.
    char number[16];
    const int written = std::snprintf(number, sizeof number, "%d", attempt);
    cf::trace::Params<4> params;
    params.add_text(operation);
    params.add_text(label);
    params.add_text(sqlstate);
    // If snprintf fails, the buffer's content is not used.
    params.add_text(written > 0 ? number : "?");
    params.write(g_engine, kRetry, "%1, server %2: retrying after SQLSTATE %3 (attempt %4)");
}

}  // namespace postgres_source::trace
