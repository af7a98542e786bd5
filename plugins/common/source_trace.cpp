/*
 * Holds the module's one trace engine and the text of its failure line: create_engine sets both
 * up, failure fills the text's three places, and destroy_engine takes the engine down.
 */
#include "plugins/common/source_trace.h"

#include <cstdint>

namespace profile_source::trace {
namespace {

constexpr std::uint32_t kFailure = 2;

constinit cf::trace::Engine g_engine;
constinit const char* g_failure_line = "%1, %2: %3";

}  // namespace

void create_engine(const char* component, const char* failure_line) noexcept
{
    // The pointer is kept, not a copy of the text.
    g_failure_line = failure_line;
    g_engine.create("Core", component);
}

void destroy_engine() noexcept
{
    g_engine.destroy();
}

void failure(const char* operation, const char* store, const char* reason) noexcept
{
    // With the level off, no parameters are gathered.
    if (!g_engine.enabled(kFailure)) return;
    cf::trace::Params<3> params;
    params.add_text(operation);
    params.add_text(store);
    params.add_text(reason);
    params.write(g_engine, kFailure, g_failure_line);
}

const cf::trace::Engine& engine() noexcept
{
    return g_engine;
}

}  // namespace profile_source::trace
