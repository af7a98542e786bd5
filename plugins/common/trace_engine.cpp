/*
 * Keeps an engine handle and a pointer to its level word, so that writes between create and
 * destroy reach the engine, while writes at level 1 and up outside that span stop at the level
 * check.
 */
#include "plugins/common/trace_engine.h"

#include "cf/cf_trace.h"

namespace profile_source {

void TraceEngine::create(const char* category, const char* component) noexcept
{
    volatile uint32_t* word = &zero_word_;
    (void)trace_engine_create(category, component, 0, 0, true, &engine_, &word);
    level_word_ = word != nullptr ? word : &zero_word_;
}

void TraceEngine::destroy() noexcept
{
    // Back to the zero word first, so that nothing reads the engine's word once the engine is
    // gone.
    level_word_ = &zero_word_;
    if (engine_ != nullptr) (void)trace_engine_destroy(engine_);
    engine_ = nullptr;
}

void TraceEngine::write(uint32_t level, const char* format, std::initializer_list<const char*> texts) noexcept
{
    if ((*level_word_ & 7u) < level) return;
    constexpr uint8_t kMost = 4;
    TraceParam params[kMost]{};
    uint8_t count = 0;
    for (const char* text : texts) {
        if (count == kMost) break;
        (void)trace_param_init(&params[count++], TRACE_PARAM_TEXT, text != nullptr ? text : "");
    }
    (void)trace_engine_write(engine_, 0, 0, level, format, 0, count, params);
    (void)trace_param_clear(params, count);
}

}  // namespace profile_source
