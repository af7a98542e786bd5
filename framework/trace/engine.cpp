/*
 * Turns a caller's message into one finished trace line. An engine travels as an opaque pointer
 * and holds its source name, escaped at creation, and its enabled flag. A write checks its
 * arguments, tests the flag and the shared level word, then builds the whole line in memory before
 * passing it on. Destroying the last engine also lets the trace file go.
 */
#include "engine.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "level_word.hpp"
#include "message.hpp"
#include "output.hpp"
#include "param_slot.hpp"
#include "platform/platform.h"
#include "time_stamp.hpp"

namespace cf::trace {
namespace {

constexpr std::uint32_t level_bits = 7;

// Engines alive; with the last one gone the trace file is let go, so that it can be removed or
// replaced (Windows refuses to delete an open file).
std::atomic<unsigned> live_engines{0};

struct Engine {
    std::string source;  // "category/component", escaped once at creation
    bool enabled;
};

}  // namespace

CFRESULT create_engine(const char* category, const char* component, bool enabled, void** engine,
                       volatile std::uint32_t** level_word)
{
    if (engine == nullptr) return RESULT_NULL_POINTER;
    *engine = nullptr;
    // Until release() hands the engine over, the unique_ptr frees it if building the source
    // throws; the caller's pointer is already null by then.
    auto created = std::make_unique<Engine>();
    append_escaped(created->source, category != nullptr ? category : "");
    created->source += '/';
    append_escaped(created->source, component != nullptr ? component : "");
    created->enabled = enabled;
    if (level_word != nullptr) *level_word = level_word_address();
    *engine = created.release();
    live_engines.fetch_add(1, std::memory_order_relaxed);
    return RESULT_OK;
}

CFRESULT destroy_engine(void* engine)
{
    if (engine == nullptr) return RESULT_INVALID_ARG;
    delete static_cast<Engine*>(engine);
    // fetch_sub returns the count before the subtraction, so 1 means this was the last engine.
    if (live_engines.fetch_sub(1, std::memory_order_acq_rel) == 1) release_file();
    return RESULT_OK;
}

CFRESULT write_message(void* engine, std::uint32_t level, const char* text, std::uint8_t count,
                       const TraceParam* params)
{
    if (engine == nullptr || text == nullptr || count > max_params) return RESULT_INVALID_ARG;
    if (count > 0 && params == nullptr) return RESULT_NULL_POINTER;
    const auto& writer = *static_cast<const Engine*>(engine);
    // Only the word is masked: word 0x0A lets levels up to 2 through, while a message of level 8
    // exceeds every masked value and is dropped with RESULT_OK.
    if (!writer.enabled || level > (current_level_word() & level_bits)) return RESULT_OK;

    // The copies borrow the caller's text pointers, so the slots must stay uncleared until the
    // call returns.
    std::array<ParamSlot, max_params> slots{};
    for (std::uint8_t i = 0; i < count; ++i) slots[i] = read_slot(params[i]);

    std::string line;
    line.reserve(160);
    append_time_stamp(line, std::chrono::system_clock::now());
    line += '\t';
    line += std::to_string(platform::current_thread_id());
    line += '\t';
    line += writer.source;
    line += '\t';
    line += std::to_string(level);
    line += '\t';
    append_message(line, text, std::span(slots.data(), count));
    line += '\n';
    write_line(line);
    return RESULT_OK;
}

}  // namespace cf::trace
