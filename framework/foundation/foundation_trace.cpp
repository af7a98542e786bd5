#include "foundation_trace.h"

#include <cstdint>

#include "cf/cf_trace.hpp"

namespace cf::foundation {
namespace {

constexpr std::uint32_t failure_level = 2;
constexpr std::uint8_t max_params = 9;

constinit trace::Engine foundation_engine;

// Made when the library is loaded and taken down when it is unloaded.
struct EngineLifetime {
    EngineLifetime() noexcept { foundation_engine.create("Core", "Foundation"); }
    ~EngineLifetime() { foundation_engine.destroy(); }
    EngineLifetime(const EngineLifetime&) = delete;
    EngineLifetime& operator=(const EngineLifetime&) = delete;
};

EngineLifetime engine_lifetime;

}  // namespace

bool tracing_failures() noexcept
{
    return foundation_engine.enabled(failure_level);
}

void trace_failure(const char* text, std::initializer_list<std::string_view> params) noexcept
{
    if (!tracing_failures()) return;
    // A message that cannot be built is dropped; the caller's result stands.
    (void)cf::guarded([&] {
        trace::Params<max_params> slots;
        for (const std::string_view param : params) {
            const std::string copy(param);  // the trace library wants zero-terminated text
            if (!slots.add_text(copy.c_str())) return RESULT_FAIL;
        }
        slots.write(foundation_engine, failure_level, text);
        return RESULT_OK;
    });
}

std::string result_text(CFRESULT result)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    // Made unsigned so that the shifts bring in zeros for negative codes too: -1 gives 0xFFFFFFFF
    // and 10 gives 0x0000000A.
    const auto value = static_cast<std::uint32_t>(result);
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xFu];
    return text;
}

}  // namespace cf::foundation
