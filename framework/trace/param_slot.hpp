// What the library keeps in a caller's 16-byte parameter slot.
#ifndef CF_TRACE_PARAM_SLOT_HPP
#define CF_TRACE_PARAM_SLOT_HPP

#include <cstdint>

#include "cf/cf_trace.h"

namespace cf::trace {

// The type, the integer copied at init, or the library's own copy of the text (null: empty).
// An all-zero slot is a cleared one.
struct ParamSlot {
    std::uint32_t type;
    std::int32_t number;
    char* text;
};
static_assert(sizeof(ParamSlot) <= sizeof(TraceParam), "a parameter fits its slot");

constexpr std::uint8_t max_params = 9;

// Slots are raw caller bytes of any alignment, so they are copied in and out.
ParamSlot read_slot(const TraceParam& slot) noexcept;
// Overwrites the slot without looking at what it held: callers hand in uninitialised records.
CFRESULT init_slot(TraceParam* slot, std::int32_t type, const void* value) noexcept;
CFRESULT clear_slots(TraceParam* first, std::uint8_t count) noexcept;

}  // namespace cf::trace

#endif  // CF_TRACE_PARAM_SLOT_HPP
