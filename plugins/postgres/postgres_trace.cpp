#include "plugins/postgres/postgres_trace.h"

#include <cstdint>
#include <cstdio>

#include "plugins/common/trace_engine.h"

namespace postgres_source::trace {
namespace {

constexpr uint32_t kFailure = 2;
constexpr uint32_t kRetry = 3;

constinit profile_source::TraceEngine g_engine;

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
    g_engine.write(kFailure, "%1, server %2: %3", {operation, label, reason});
}

void retry(const char* operation, const char* label, const char* sqlstate, int attempt) noexcept
{
    char number[16];
    const int written = std::snprintf(number, sizeof number, "%d", attempt);
    g_engine.write(kRetry, "%1, server %2: retrying after SQLSTATE %3 (attempt %4)",
                   {operation, label, sqlstate, written > 0 ? number : "?"});
}

}  // namespace postgres_source::trace
