#include "framework/cxx/cf_string.h"

#include <new>
#include <utility>

#include "framework/text/folding.h"

namespace VizAru {
CCfString::Record* CCfString::make_record(CFSTR handle)
{
    // A record that cannot be had must not leak the handle it would have owned.
    Record* record = new (std::nothrow) Record{handle, {1}, ordinal_prefix(handle)};
    if (record == nullptr) {
        (void)CfDestroyString(handle);
        throw std::bad_alloc();
    }
    return record;
}

CCfString CCfString::copy_of(CFSTR handle)
{
    if (handle == nullptr) return {};
    CFSTR copy = CfCopyString(handle);
    if (copy == nullptr) throw std::bad_alloc();
    return CCfString(make_record(copy));
}

CCfString CCfString::from_text(const CfChar* text)
{
    if (text == nullptr) return {};
    CFSTR made = CfCreateString(text);
    if (made == nullptr) throw std::bad_alloc();
    return CCfString(make_record(made));
}

CCfString CCfString::adopt(CFSTR handle)
{
    if (handle == nullptr) return {};
    return CCfString(make_record(handle));
}

CCfString CCfString::compact() const
{
    if (word_ == 0) return {};
    if (is_compact()) return *this;
    CFSTR copy = CfCopyString(handle());
    if (copy == nullptr) throw std::bad_alloc();
    CCfString made;
    made.word_ = reinterpret_cast<uintptr_t>(copy) | kCompact;
    return made;
}

// A compact holder's copy is another reference to the string; should the core library have to
// give a string of its own (a count at its limit) and find no memory for it, the copy is left
// empty, as a copy cannot fail.
CCfString::CCfString(const CCfString& other) noexcept : word_(other.word_)
{
    if (word_ == 0) return;
    if (is_compact()) {
        CFSTR copy = CfCopyString(handle());
        word_ = copy != nullptr ? reinterpret_cast<uintptr_t>(copy) | kCompact : 0;
        return;
    }
    record()->count.fetch_add(1, std::memory_order_relaxed);
}

CCfString::CCfString(CCfString&& other) noexcept : word_(std::exchange(other.word_, 0)) {}

CCfString& CCfString::operator=(const CCfString& other) noexcept
{
    if (this != &other) {
        CCfString copy(other);
        release();
        word_ = std::exchange(copy.word_, 0);
    }
    return *this;
}

CCfString& CCfString::operator=(CCfString&& other) noexcept
{
    if (this != &other) {
        release();
        word_ = std::exchange(other.word_, 0);
    }
    return *this;
}

void CCfString::release() noexcept
{
    const uintptr_t word = std::exchange(word_, 0);
    if (word == 0) return;
    if ((word & kCompact) != 0) {
        (void)CfDestroyString(reinterpret_cast<CFSTR>(word & ~kCompact));
        return;
    }
    Record* record = reinterpret_cast<Record*>(word);
    if (record->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (record->handle != nullptr) (void)CfDestroyString(record->handle);
        delete record;
    }
}

uint32_t CCfString::length() const noexcept
{
    const CFSTR held = handle();
    return held != nullptr ? CfStringLen(held) : 0;
}

bool framework_less(const CCfString& a, const CCfString& b) noexcept
{
    // Preset to greater, so a comparison that writes no result yields false.
    int32_t order = 1;
    (void)CfCompareString(a.handle(), b.handle(), &order);
    return order < 0;
}

CCfString CCfString::fold() const
{
    // With nothing to fold, the result shares this record instead of making a string.
    if (!has_record() || length() < 1) return *this;
    const cf::text::FoldedText<128> folded(text(), length());
    return from_text(folded.text());
}

}  // namespace VizAru
