// The library's C interface. Each function hands its work to a noexcept body, so nothing thrown
// inside reaches the caller.
#include "cf/cf_handles.hpp"
#include "cf/cf_trace.h"
#include "engine.hpp"
#include "level_word.hpp"
#include "param_slot.hpp"
#include "utf8.hpp"

#include <cstdlib>

// The two numbers and the 64-bit value are part of the calling convention and mean nothing here.
extern "C" {

CFRESULT trace_engine_create(const char* category, const char* component, int32_t /*a*/, int32_t /*b*/,
                             bool enabled, void** engine, volatile uint32_t** level_word)
{
    return cf::guarded([&] { return cf::trace::create_engine(category, component, enabled, engine, level_word); });
}

CFRESULT trace_engine_destroy(void* engine)
{
    return cf::guarded([&] { return cf::trace::destroy_engine(engine); });
}

CFRESULT trace_engine_write(void* engine, int32_t /*a*/, int32_t /*b*/, uint32_t level, const char* text,
                            uint64_t /*value*/, uint8_t count, TraceParam* params)
{
    return cf::guarded([&] { return cf::trace::write_message(engine, level, text, count, params); });
}

char* trace_string_wide_to_narrow(const CfChar* text)
{
    return cf::trace::narrow_copy(text);
}

void trace_free(void* text)
{
    std::free(text);
}

CFRESULT trace_param_init(TraceParam* slot, int32_t type, const void* value)
{
    return cf::guarded([&] { return cf::trace::init_slot(slot, type, value); });
}

CFRESULT trace_param_clear(TraceParam* first, uint8_t count)
{
    return cf::guarded([&] { return cf::trace::clear_slots(first, count); });
}

void trace_set_level(uint32_t level)
{
    cf::trace::store_level_word(level);
}

}  // extern "C"
