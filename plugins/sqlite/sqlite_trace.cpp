#include "plugins/sqlite/sqlite_trace.h"

#include <cstdint>

#include "cf/cf_trace.h"

namespace sqlite_source::trace {
namespace {

constexpr uint32_t kFailure = 2;

// Before load and after unload the level word is this zero, so nothing is written.
volatile uint32_t g_zero_word = 0;
void* g_engine = nullptr;
volatile uint32_t* g_level_word = &g_zero_word;

}  // namespace

void create_engine() noexcept
{
    volatile uint32_t* word = &g_zero_word;
    (void)trace_engine_create("Core", "UserProfileSqlite", 0, 0, true, &g_engine, &word);
    g_level_word = word != nullptr ? word : &g_zero_word;
}

void destroy_engine() noexcept
{
    g_level_word = &g_zero_word;
    if (g_engine != nullptr) (void)trace_engine_destroy(g_engine);
    g_engine = nullptr;
}

void failure(const char* operation, const char* file, const char* reason) noexcept
{
    if ((*g_level_word & 7u) < kFailure) return;
    TraceParam params[3]{};
    (void)trace_param_init(&params[0], TRACE_PARAM_TEXT, operation != nullptr ? operation : "");
    (void)trace_param_init(&params[1], TRACE_PARAM_TEXT, file != nullptr ? file : "");
    (void)trace_param_init(&params[2], TRACE_PARAM_TEXT, reason != nullptr ? reason : "");
    (void)trace_engine_write(g_engine, 0, 0, kFailure, "%1, database %2: %3", 0, 3, params);
    (void)trace_param_clear(params, 3);
}

}  // namespace sqlite_source::trace
