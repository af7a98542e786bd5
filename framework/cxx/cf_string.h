// CCfString: a holder of a framework string that any number of copies share through one
// atomically counted record, so that copying a name, a map entry or a whole map copies no text.
// A compact holder (compact()) holds the string itself, without a record: its copies count on
// the string's own count. It costs a call into the core library per copy and keeps no prefix,
// but saves the record's heap block, which is what the store's values want: there are many of
// them, and they are copied and compared far less often than names.
#ifndef CF_CXX_CF_STRING_H
#define CF_CXX_CF_STRING_H

#include <atomic>
#include <cstdint>

#include "cf/cf_core.h"

namespace VizAru {

class CCfString {
public:
    CCfString() noexcept = default;
    CCfString(const CCfString& other) noexcept;
    CCfString(CCfString&& other) noexcept;
    CCfString& operator=(const CCfString& other) noexcept;
    CCfString& operator=(CCfString&& other) noexcept;
    ~CCfString() { release(); }

    // Copy from a handle (CfCopyString); a null handle leaves the holder empty.
    static CCfString copy_of(CFSTR handle);
    // Make from zero-terminated text (CfCreateString); null text leaves the holder empty.
    static CCfString from_text(const CfChar* text);
    // Adopt a handle that the caller owns (for strings handed out by other objects).
    static CCfString adopt(CFSTR handle);
    // The same string in a compact holder (an empty holder stays empty); throws std::bad_alloc.
    CCfString compact() const;
    bool is_compact() const noexcept { return (word_ & kCompact) != 0; }

    void release() noexcept;

    // Whether the holder holds a string (through a record or, compact, directly).
    bool has_record() const noexcept { return word_ != 0; }
    CFSTR handle() const noexcept
    {
        if (word_ == 0) return nullptr;
        return is_compact() ? reinterpret_cast<CFSTR>(word_ & ~kCompact) : record()->handle;
    }
    // Zero-terminated text; the empty text for an empty holder, never null.
    const CfChar* text() const noexcept
    {
        const CFSTR held = handle();
        return held != nullptr ? held : kEmptyText;
    }
    uint32_t length() const noexcept;
    // Empty in the sense of every argument check: no record, or length 0.
    bool empty() const noexcept { return length() == 0; }

    // The lower-cased form used as a map key for contexts, users and keys.
    CCfString fold() const;

    // Holders sharing this record (0 for an empty holder; for a compact one, the string's own
    // count); for tests and diagnostics.
    uint32_t share_count() const noexcept
    {
        if (word_ == 0) return 0;
        return is_compact() ? CfStringRefCount(handle()) : record()->count.load(std::memory_order_relaxed);
    }
    bool shares_record_with(const CCfString& other) const noexcept { return word_ == other.word_; }

    static const CfChar* empty_text() noexcept { return kEmptyText; }

    // The first units of the text packed for ordinal order (ordinal_prefix); 0 for an empty holder.
    uint64_t prefix() const noexcept
    {
        if (word_ == 0) return 0;
        return is_compact() ? ordinal_prefix_of(handle()) : record()->prefix;
    }

    // The holder's one word: 0, a record's address, or a string's address with bit 0 set. The
    // addresses are those of heap blocks (a string's units start 8 bytes into its block), so
    // bits 1 and 2 are always clear, which a container of holders may use for its own marks.
    static constexpr uintptr_t kCompact = 1;

private:
    static constexpr CfChar kEmptyText[1] = {0};

    // The prefix rides in the record's padding (the block is the same size with it), so that a
    // comparison in the store's maps reads the text itself only when the prefixes tie.
    struct Record {
        CFSTR handle;
        std::atomic<uint32_t> count;
        uint64_t prefix;
    };
    explicit CCfString(Record* record) noexcept : word_(reinterpret_cast<uintptr_t>(record)) {}
    static Record* make_record(CFSTR handle);
    Record* record() const noexcept { return reinterpret_cast<Record*>(word_); }
    static uint64_t ordinal_prefix_of(const CfChar* text) noexcept;

    uintptr_t word_ = 0;
};

// Ordinal order: unsigned 16-bit units of the zero-terminated texts; holders that share one
// record are equal without their texts being read. Inline, because every lookup in the store
// spends its time here.
inline int ordinal_compare(const CfChar* a, const CfChar* b) noexcept
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    const auto ua = static_cast<uint16_t>(*a);
    const auto ub = static_cast<uint16_t>(*b);
    return ua < ub ? -1 : (ua > ub ? 1 : 0);
}

// The first four units of a zero-terminated text, the first in the highest bits, zero after the
// text's end: two prefixes compare as ordinal order compares those units.
inline uint64_t ordinal_prefix(const CfChar* text) noexcept
{
    uint64_t packed = 0;
    bool ended = false;
    for (int i = 0; i < 4; ++i) {
        const uint16_t unit = ended ? 0 : static_cast<uint16_t>(text[i]);
        ended = unit == 0;
        packed = (packed << 16) | unit;
    }
    return packed;
}

inline uint64_t CCfString::ordinal_prefix_of(const CfChar* text) noexcept
{
    return ordinal_prefix(text);
}

// Ordinal order of two texts whose prefixes are given: equal prefixes whose last unit is zero
// belong to texts that both ended there; otherwise the texts go on past their fourth unit.
inline int ordinal_compare(uint64_t prefix_a, const CfChar* a, uint64_t prefix_b, const CfChar* b) noexcept
{
    if (prefix_a != prefix_b) return prefix_a < prefix_b ? -1 : 1;
    if ((prefix_a & 0xFFFFu) == 0) return 0;
    return ordinal_compare(a + 4, b + 4);
}

inline bool ordinal_less(const CCfString& a, const CCfString& b) noexcept
{
    if (a.shares_record_with(b)) return false;
    return ordinal_compare(a.prefix(), a.text(), b.prefix(), b.text()) < 0;
}

inline bool ordinal_equal(const CCfString& a, const CCfString& b) noexcept
{
    if (a.shares_record_with(b)) return true;
    return ordinal_compare(a.prefix(), a.text(), b.prefix(), b.text()) == 0;
}

// A zero-terminated text to find in a map of holders without a holder being made for it.
struct OrdinalText {
    explicit OrdinalText(const CfChar* zero_terminated) noexcept
        : text(zero_terminated), prefix(ordinal_prefix(zero_terminated))
    {
    }
    const CfChar* text;
    uint64_t prefix;
};

struct OrdinalLess {
    using is_transparent = void;
    bool operator()(const CCfString& a, const CCfString& b) const noexcept { return ordinal_less(a, b); }
    bool operator()(const CCfString& a, const OrdinalText& b) const noexcept
    {
        return ordinal_compare(a.prefix(), a.text(), b.prefix, b.text) < 0;
    }
    bool operator()(const OrdinalText& a, const CCfString& b) const noexcept
    {
        return ordinal_compare(a.prefix, a.text, b.prefix(), b.text()) < 0;
    }
};

// The order of the framework's own comparison (CfCompareString, result preset to 1), used by
// the exchanged map objects.
bool framework_less(const CCfString& a, const CCfString& b) noexcept;

struct FrameworkLess {
    bool operator()(const CCfString& a, const CCfString& b) const noexcept { return framework_less(a, b); }
};

}  // namespace VizAru

#endif  // CF_CXX_CF_STRING_H
