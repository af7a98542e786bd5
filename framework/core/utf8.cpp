// UTF-16 to UTF-8. A surrogate that is not half of a pair becomes U+FFFD, so that every
// string converts; inner zero units become zero bytes like any other unit.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"

namespace {

constexpr bool is_high_surrogate(uint32_t unit) noexcept
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

constexpr bool is_low_surrogate(uint32_t unit) noexcept
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Hands the UTF-8 bytes of `count` units to `put`, one byte at a time.
template <class Put>
void encode(const CfChar* units, std::size_t count, Put put)
{
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t point = units[i];
        if (is_high_surrogate(point) && i + 1 < count && is_low_surrogate(units[i + 1])) {
            point = 0x10000 + ((point - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (is_high_surrogate(point) || is_low_surrogate(point)) {
            point = 0xFFFD;
        }
        if (point < 0x80) {
            put(point);
        } else if (point < 0x800) {
            put(0xC0 | (point >> 6));
            put(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            put(0xE0 | (point >> 12));
            put(0x80 | ((point >> 6) & 0x3F));
            put(0x80 | (point & 0x3F));
        } else {
            put(0xF0 | (point >> 18));
            put(0x80 | ((point >> 12) & 0x3F));
            put(0x80 | ((point >> 6) & 0x3F));
            put(0x80 | (point & 0x3F));
        }
    }
}

[[nodiscard]] CFRESULT to_utf8(CFSTR s, int32_t length, char* buffer, uint32_t* size) noexcept
{
    if (size == nullptr) return RESULT_NULL_POINTER;
    if (length < -1) return RESULT_INVALID_ARG;
    const std::size_t stored = CfStringLen(s);
    const std::size_t count = length == -1 ? stored : std::min(stored, static_cast<std::size_t>(length));

    uint64_t needed = 1;  // the terminating zero byte
    encode(s, count, [&needed](uint32_t) { ++needed; });
    // A size that *size cannot express is input this function cannot serve.
    if (needed > std::numeric_limits<uint32_t>::max()) return RESULT_INVALID_ARG;
    if (buffer == nullptr) {
        *size = static_cast<uint32_t>(needed);
        return RESULT_OK;
    }
    if (*size < needed) return RESULT_INVALID_ARG;

    std::size_t written = 0;
    encode(s, count, [buffer, &written](uint32_t byte) { buffer[written++] = static_cast<char>(byte); });
    buffer[written] = '\0';
    *size = static_cast<uint32_t>(needed);
    return RESULT_OK;
}

}  // namespace

CFRESULT CfCreateUTF8fromCFSTR(CFSTR s, int32_t length, char* buffer, uint32_t* size)
{
    return cf::guarded([=] { return to_utf8(s, length, buffer, size); });
}
