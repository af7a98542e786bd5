// The variant tags of the platform contract, as the models read them.
#ifndef USERPROFILE_FUZZ_VARIANT_TAGS_H
#define USERPROFILE_FUZZ_VARIANT_TAGS_H

#include <cstdint>

#include "cf/cf_types.h"

namespace fuzz {

// An element type that safe arrays hold.
constexpr bool element_type(uint16_t type) noexcept
{
    return type == CF_VT_I4 || type == CF_VT_I8 || type == CF_VT_VARIANT || type == CF_VT_STRING;
}

// A tag the contract lists: empty, the integers, interfaces, strings, arrays of an element
// type, each also by reference. The core library refuses every other tag as bad input.
constexpr bool supported_tag(uint16_t tag) noexcept
{
    const uint16_t base = tag & ~CF_VT_BYREF;
    if ((base & CF_VT_ARRAY) != 0) return element_type(base & ~CF_VT_ARRAY);
    return base == CF_VT_EMPTY || base == CF_VT_I4 || base == CF_VT_I8 || base == CF_VT_UNKNOWN ||
           base == CF_VT_OBJECT || base == CF_VT_STRING;
}

// A supported tag whose variant owns an array (by reference it owns nothing).
constexpr bool owns_array(uint16_t tag) noexcept
{
    return supported_tag(tag) && (tag & (CF_VT_ARRAY | CF_VT_BYREF)) == CF_VT_ARRAY;
}

constexpr bool interface_tag(uint16_t tag) noexcept
{
    return tag == CF_VT_UNKNOWN || tag == CF_VT_OBJECT;
}

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_VARIANT_TAGS_H
