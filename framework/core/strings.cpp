// Strings: one heap block each, a header (reference count, length in units) followed by the
// units and a zero unit. A handle points at the first unit, so it also reads as plain
// zero-terminated text; the stored length is what counts, since inner zero units are allowed.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "boundary.h"
#include "live_counters.h"
#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"

namespace {

struct StringHeader {
    explicit StringHeader(uint32_t units) noexcept : references(1), length(units) {}

    std::atomic<uint32_t> references;
    uint32_t length;
};
static_assert(sizeof(StringHeader) == 8, "the header is two 32-bit words");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the count lives inside the block");

// The longest string whose block size still fits in size_t and whose length fits the header.
constexpr std::size_t max_length =
    std::min<std::size_t>(std::numeric_limits<uint32_t>::max(),
                          (std::numeric_limits<std::size_t>::max() - sizeof(StringHeader)) / sizeof(CfChar) - 1);

StringHeader* header_of(CFSTR s) noexcept
{
    return std::launder(reinterpret_cast<StringHeader*>(reinterpret_cast<unsigned char*>(s) - sizeof(StringHeader)));
}

std::u16string_view view_of(CFSTR s) noexcept
{
    if (s == nullptr) return {};
    return {s, header_of(s)->length};
}

// A new block holding a copy of `length` units; *out is set only on success.
[[nodiscard]] CFRESULT make_string(const CfChar* text, std::size_t length, CFSTR* out) noexcept
{
    if (length > max_length) return RESULT_OUT_OF_MEMORY;
    void* block = ::operator new(sizeof(StringHeader) + (length + 1) * sizeof(CfChar), std::nothrow);
    if (block == nullptr) return RESULT_OUT_OF_MEMORY;
    new (block) StringHeader(static_cast<uint32_t>(length));
    auto* units = reinterpret_cast<CfChar*>(static_cast<unsigned char*>(block) + sizeof(StringHeader));
    if (length > 0) std::memcpy(units, text, length * sizeof(CfChar));
    units[length] = 0;
    cf::core::string_created();
    *out = units;
    return RESULT_OK;
}

CFSTR share_string(CFSTR s) noexcept
{
    std::atomic<uint32_t>& references = header_of(s)->references;
    uint32_t seen = references.load(std::memory_order_relaxed);
    while (seen != std::numeric_limits<uint32_t>::max()) {
        if (references.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return s;
    }
    // The count cannot go higher: this caller gets a block of its own.
    CFSTR copy = nullptr;
    (void)make_string(s, header_of(s)->length, &copy);
    return copy;
}

void release_string(CFSTR s) noexcept
{
    StringHeader* header = header_of(s);
    // acq_rel: the last holder sees every other holder's writes before the block goes (and
    // ThreadSanitizer understands it, unlike a separate fence).
    if (header->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    header->~StringHeader();
    ::operator delete(header);
    cf::core::string_destroyed();
}

[[nodiscard]] CFRESULT compare_strings(CFSTR a, CFSTR b, int32_t* order) noexcept
{
    if (order == nullptr) return RESULT_INVALID_ARG;
    // char16_t is unsigned, so the standard comparison is ordinal over 16-bit units.
    const int difference = view_of(a).compare(view_of(b));
    *order = difference < 0 ? -1 : (difference > 0 ? 1 : 0);
    return RESULT_OK;
}

[[nodiscard]] CFRESULT string_from_units(const CfChar* text, int32_t length, CFSTR* out) noexcept
{
    if (out == nullptr) return RESULT_NULL_POINTER;
    if (length < -1) return RESULT_INVALID_ARG;
    if (text == nullptr) return length == 0 ? make_string(nullptr, 0, out) : RESULT_INVALID_ARG;
    const std::size_t units =
        length == -1 ? std::char_traits<CfChar>::length(text) : static_cast<std::size_t>(length);
    return make_string(text, units, out);
}

}  // namespace

CFSTR CfCreateString(const CfChar* text)
{
    return cf::core::answer<CFSTR>(nullptr, [text] {
        CFSTR out = nullptr;
        if (text != nullptr) (void)make_string(text, std::char_traits<CfChar>::length(text), &out);
        return out;
    });
}

CFSTR CfCopyString(CFSTR s)
{
    return cf::core::answer<CFSTR>(nullptr, [s] { return s != nullptr ? share_string(s) : nullptr; });
}

CFRESULT CfDestroyString(CFSTR s)
{
    return cf::guarded([s] {
        if (s != nullptr) release_string(s);
        return RESULT_OK;
    });
}

uint32_t CfStringLen(CFSTR s)
{
    return cf::core::answer<uint32_t>(0, [s] { return s != nullptr ? header_of(s)->length : 0u; });
}

uint32_t CfStringRefCount(CFSTR s)
{
    return cf::core::answer<uint32_t>(0, [s] {
        return s != nullptr ? header_of(s)->references.load(std::memory_order_relaxed) : 0u;
    });
}

CFRESULT CfCompareString(CFSTR a, CFSTR b, int32_t* order)
{
    return cf::guarded([=] { return compare_strings(a, b, order); });
}

CFRESULT CfCreateCFSTRfromWCHAR(const CfChar* text, int32_t length, CFSTR* out)
{
    return cf::guarded([=] { return string_from_units(text, length, out); });
}
