/*
 * Moves parameters between the caller's opaque slots and ParamSlot, always by copying bytes.
 * Initialising a text slot allocates a copy that the slot then owns; clearing frees it and empties
 * the slot. A slot in use must therefore be cleared before it is initialised again, or its text is
 * lost.
 */
#include "param_slot.hpp"

#include <cstdlib>
#include <cstring>

namespace cf::trace {
namespace {

void write_slot(TraceParam& slot, const ParamSlot& param) noexcept
{
    // Zeroes the bytes that a ParamSlot smaller than the slot would leave untouched.
    std::memset(slot.opaque, 0, sizeof slot.opaque);
    std::memcpy(slot.opaque, &param, sizeof param);
}

}  // namespace

ParamSlot read_slot(const TraceParam& slot) noexcept
{
    ParamSlot param;
    std::memcpy(&param, slot.opaque, sizeof param);
    return param;
}

CFRESULT init_slot(TraceParam* slot, std::int32_t type, const void* value) noexcept
{
    if (slot == nullptr) return RESULT_NULL_POINTER;
    ParamSlot param{};
    write_slot(*slot, param);  // every failure below leaves an empty slot behind
    switch (type) {
    case TRACE_PARAM_TEXT:
        // Null text is accepted and stored as a text parameter without an allocation.
        if (value != nullptr) {
            const std::size_t size = std::strlen(static_cast<const char*>(value)) + 1;
            // malloc reports failure by returning null, which suits a noexcept function and pairs
            // with the free in clear_slots.
            param.text = static_cast<char*>(std::malloc(size));
            if (param.text == nullptr) return RESULT_OUT_OF_MEMORY;
            std::memcpy(param.text, value, size);
        }
        break;
    case TRACE_PARAM_INT32:
        if (value == nullptr) return RESULT_NULL_POINTER;
        std::memcpy(&param.number, value, sizeof param.number);
        break;
    default:
        return RESULT_INVALID_ARG;
    }
    param.type = static_cast<std::uint32_t>(type);
    write_slot(*slot, param);
    return RESULT_OK;
}

CFRESULT clear_slots(TraceParam* first, std::uint8_t count) noexcept
{
    if (count == 0) return RESULT_OK;
    if (first == nullptr) return RESULT_NULL_POINTER;
    for (std::uint8_t i = 0; i < count; ++i) {
        const ParamSlot param = read_slot(first[i]);
        if (param.type == TRACE_PARAM_TEXT) std::free(param.text);
        // Emptying the slot drops the freed pointer, so clearing it a second time frees nothing.
        write_slot(first[i], ParamSlot{});
    }
    return RESULT_OK;
}

}  // namespace cf::trace
