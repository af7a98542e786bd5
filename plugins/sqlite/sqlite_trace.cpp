/*
 * Holds the module's one trace engine between create_engine and destroy_engine, and writes a
 * failure to it as three texts when level 2 is enabled.
 */
#include "plugins/sqlite/sqlite_trace.h"

#include <cstdint>

#include "cf/cf_trace.hpp"

namespace sqlite_source::trace {
namespace {

constexpr std::uint32_t kFailure = 2;

// Initialised at compile time, so it is ready before any dynamic initialiser in another source can
// use it.
constinit cf::trace::Engine g_engine;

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
    if (!g_engine.enabled(kFailure)) return;
    cf::trace::Params<3> params;
    params.add_text(operation);
    params.add_text(file);
    params.add_text(reason);
    params.write(g_engine, kFailure, "%1, database %2: %3");
}

}  // namespace sqlite_source::trace
