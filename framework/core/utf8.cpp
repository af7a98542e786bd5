// CfCreateUTF8fromCFSTR: the size protocol over the text library's conversion, under which a
// surrogate that is not half of a pair becomes U+FFFD, so that every string converts; inner zero
// units become zero bytes like any other unit.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"
#include "framework/text/utf.h"

namespace {

[[nodiscard]] CFRESULT to_utf8(CFSTR s, int32_t length, char* buffer, uint32_t* size) noexcept
{
    if (size == nullptr) return RESULT_NULL_POINTER;
    if (length < -1) return RESULT_INVALID_ARG;
    const std::size_t stored = CfStringLen(s);
    const std::size_t count = length == -1 ? stored : std::min(stored, static_cast<std::size_t>(length));
    const std::u16string_view units(s, count);

    const uint64_t needed = uint64_t{cf::text::utf8_size(units)} + 1;  // the terminating zero byte
    // A size that *size cannot express is input this function cannot serve.
    if (needed > std::numeric_limits<uint32_t>::max()) return RESULT_INVALID_ARG;
    if (buffer == nullptr) {
        *size = static_cast<uint32_t>(needed);
        return RESULT_OK;
    }
    if (*size < needed) return RESULT_INVALID_ARG;

    *cf::text::encode_utf8(units, buffer) = '\0';
    *size = static_cast<uint32_t>(needed);
    return RESULT_OK;
}

}  // namespace

CFRESULT CfCreateUTF8fromCFSTR(CFSTR s, int32_t length, char* buffer, uint32_t* size)
{
    return cf::guarded([=] { return to_utf8(s, length, buffer, size); });
}
