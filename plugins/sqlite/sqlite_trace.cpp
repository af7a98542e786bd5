#include "plugins/sqlite/sqlite_trace.h"

#include "plugins/common/trace_engine.h"

namespace sqlite_source::trace {
namespace {

constexpr uint32_t kFailure = 2;

constinit profile_source::TraceEngine g_engine;

}  // namespace

void create_engine() noexcept
{
    g_engine.create("Core", "UserProfileSqlite");
}

void destroy_engine() noexcept
{
    g_engine.destroy();
}

void failure(const char* operation, const char* file, const char* reason) noexcept
{
    g_engine.write(kFailure, "%1, database %2: %3", {operation, file, reason});
}

}  // namespace sqlite_source::trace
