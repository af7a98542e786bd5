/*
 * Reports the library's failures through one trace engine held by a static object, which also
 * keeps a pointer to the engine's level word. A message first passes the level check, then its
 * texts are placed in parameter slots, and the slots go to the engine in a single write. Without
 * an engine the level check fails, so the same path quietly writes nothing.
 */
#include "foundation_trace.h"

#include <array>
#include <cstdint>

#include "cf/cf_trace.h"

namespace cf::foundation {
namespace {

constexpr std::uint32_t failure_level = 2;
constexpr std::size_t max_params = 9;

class FoundationTrace {
public:
    FoundationTrace() noexcept
    {
        // A failed creation leaves both pointers null, which writes() takes as tracing being off;
        // loading the library goes on.
        if (CF_FAILED(trace_engine_create("Core", "Foundation", 0, 0, true, &engine_, &level_))) {
            engine_ = nullptr;
            level_ = nullptr;
        }
    }
    FoundationTrace(const FoundationTrace&) = delete;
    FoundationTrace& operator=(const FoundationTrace&) = delete;
    ~FoundationTrace()
    {
        // The members are cleared before the engine is destroyed, so writes() already answers
        // false while the destroy call runs.
        void* engine = engine_;
        level_ = nullptr;
        engine_ = nullptr;
        if (engine != nullptr) (void)trace_engine_destroy(engine);
    }

    bool writes(std::uint32_t level) const noexcept
    {
        // The level is in the low three bits: a word of 10 (binary 1010) gives 2 and lets level 2
        // through, while 9 gives 1 and does not.
        return engine_ != nullptr && level_ != nullptr && (*level_ & 7u) >= level;
    }
    void* engine() const noexcept { return engine_; }

private:
    void* engine_ = nullptr;
    volatile std::uint32_t* level_ = nullptr;
};

FoundationTrace foundation_trace;

// The slots of one message, cleared however the message ends.
class TraceParams {
public:
    TraceParams() noexcept = default;
    TraceParams(const TraceParams&) = delete;
    TraceParams& operator=(const TraceParams&) = delete;
    // Clears just the first `count_` slots; add() raises the count only after a slot was
    // initialised.
    ~TraceParams() { (void)trace_param_clear(slots_.data(), count_); }

    bool add(std::string_view text)
    {
        if (count_ == max_params) return false;
        const std::string copy(text);  // the trace library wants zero-terminated text
        if (CF_FAILED(trace_param_init(&slots_[count_], TRACE_PARAM_TEXT, copy.c_str()))) return false;
        ++count_;
        return true;
    }
    std::uint8_t count() const noexcept { return count_; }
    TraceParam* slots() noexcept { return slots_.data(); }

private:
    std::array<TraceParam, max_params> slots_{};
    std::uint8_t count_ = 0;
};

}  // namespace

bool tracing_failures() noexcept
{
    return foundation_trace.writes(failure_level);
}

void trace_failure(const char* text, std::initializer_list<std::string_view> params) noexcept
{
    if (!tracing_failures()) return;
    try {
        TraceParams slots;
        for (const std::string_view param : params) {
            // One text that does not fit, such as a tenth, drops the whole message instead of
            // writing it with a gap.
            if (!slots.add(param)) return;
        }
        (void)trace_engine_write(foundation_trace.engine(), 0, 0, failure_level, text, 0, slots.count(),
                                 slots.slots());
    } catch (...) {
        // A message that cannot be built is dropped; the caller's result stands.
    }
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
