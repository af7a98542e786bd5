// A one-dimensional array of new framework strings (lower bound 0), as value variants and name
// lists carry them: what every host, plug-in and the component make when they hand out texts.
#ifndef CF_CXX_STRING_ARRAY_H
#define CF_CXX_STRING_ARRAY_H

#include <cstdint>
#include <iterator>
#include <limits>
#include <new>

#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"

namespace cf {

// One element per entry of `texts`, in order; `make(entry)` gives the element's new string
// (null when none could be had). Throws std::bad_alloc, or what `make` throws.
template <class Range, class Make>
unique_array string_array(const Range& texts, Make&& make)
{
    const auto count = std::size(texts);
    if (count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
    const CfSafeArrayBound bound{static_cast<uint32_t>(count), 0};
    unique_array array(CfSafeArrayCreate(CF_VT_STRING, 1, &bound));
    if (!array) throw std::bad_alloc();
    array_access access(array.get());
    auto* elements = static_cast<CFSTR*>(access.data());
    if (!access.accessed() || (count != 0 && elements == nullptr)) throw std::bad_alloc();
    std::size_t i = 0;
    for (const auto& text : texts) {
        elements[i] = make(text);
        if (elements[i] == nullptr) throw std::bad_alloc();
        ++i;
    }
    return array;
}

// The array in `out` (empty before), as a variant of tag 0x2032.
inline void put_string_array(unique_array array, CfVariant* out) noexcept
{
    out->vt = CF_VT_STRING | CF_VT_ARRAY;
    out->v.array = array.detach();
}

}  // namespace cf

#endif  // CF_CXX_STRING_ARRAY_H
