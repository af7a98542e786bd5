#include "plugins/postgres/postgres_trace.h"

#include <cstdint>
#include <cstdio>

#include "cf/cf_trace.h"

namespace postgres_source::trace {
namespace {

constexpr uint32_t kFailure = 2;
constexpr uint32_t kRetry = 3;

// Before load and after unload the level word is this zero, so nothing is written.
volatile uint32_t g_zero_word = 0;
void* g_engine = nullptr;
volatile uint32_t* g_level_word = &g_zero_word;

void write(uint32_t level, const char* format, const char* operation, const char* label, const char* third,
           const char* fourth) noexcept
{
    if ((*g_level_word & 7u) < level) return;
    TraceParam params[4]{};
    const uint32_t count = fourth != nullptr ? 4 : 3;
    (void)trace_param_init(&params[0], TRACE_PARAM_TEXT, operation != nullptr ? operation : "");
    (void)trace_param_init(&params[1], TRACE_PARAM_TEXT, label != nullptr ? label : "");
    (void)trace_param_init(&params[2], TRACE_PARAM_TEXT, third != nullptr ? third : "");
    if (fourth != nullptr) (void)trace_param_init(&params[3], TRACE_PARAM_TEXT, fourth);
    (void)trace_engine_write(g_engine, 0, 0, level, format, 0, count, params);
    (void)trace_param_clear(params, count);
}

}  // namespace

void create_engine() noexcept
{
    volatile uint32_t* word = &g_zero_word;
    (void)trace_engine_create("Core", "UserProfilePostgres", 0, 0, true, &g_engine, &word);
    g_level_word = word != nullptr ? word : &g_zero_word;
}

void destroy_engine() noexcept
{
    g_level_word = &g_zero_word;
    if (g_engine != nullptr) (void)trace_engine_destroy(g_engine);
    g_engine = nullptr;
}

void failure(const char* operation, const char* label, const char* reason) noexcept
{
    write(kFailure, "%1, server %2: %3", operation, label, reason, nullptr);
}

void retry(const char* operation, const char* label, const char* sqlstate, int attempt) noexcept
{
    char number[16];
    const int written = std::snprintf(number, sizeof number, "%d", attempt);
    write(kRetry, "%1, server %2: retrying after SQLSTATE %3 (attempt %4)", operation, label, sqlstate,
          written > 0 ? number : "?");
}

}  // namespace postgres_source::trace
