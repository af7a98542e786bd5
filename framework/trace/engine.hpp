// A trace engine: the source name that a component's lines carry, and whether it writes at all.
#ifndef CF_TRACE_ENGINE_HPP
#define CF_TRACE_ENGINE_HPP

#include <cstdint>

#include "cf/cf_trace.h"

namespace cf::trace {

// Null category or component count as empty. level_word may be null when the caller has no use
// for it.
CFRESULT create_engine(const char* category, const char* component, bool enabled, void** engine,
                       volatile std::uint32_t** level_word);
CFRESULT destroy_engine(void* engine);
// Checks the arguments first, then the level: a message is written when the engine is enabled
// and its level is at most the low three bits of the level word.
CFRESULT write_message(void* engine, std::uint32_t level, const char* text, std::uint8_t count,
                       const TraceParam* params);

}  // namespace cf::trace

#endif  // CF_TRACE_ENGINE_HPP
