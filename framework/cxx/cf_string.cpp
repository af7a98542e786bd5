/*
 * Shares one framework string among many holders through a heap record that owns the handle and
 * counts the holders. The factories make or take a handle and wrap it in a record with count 1;
 * copies raise the count, moves carry the record pointer over, and release lowers it, destroying
 * string and record when the last holder lets go. A null record is the empty state. Allocation
 * failures surface as std::bad_alloc.
 */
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

CCfString::CCfString(const CCfString& other) noexcept : record_(other.record_)
{
    if (record_ != nullptr) record_->count.fetch_add(1, std::memory_order_relaxed);
}

CCfString::CCfString(CCfString&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}

CCfString& CCfString::operator=(const CCfString& other) noexcept
{
    if (this != &other) {
        // The new record is counted before the old one is let go: if both holders already share
        // it, the count goes 2, 3, 2 and cannot touch zero in between.
        if (other.record_ != nullptr) other.record_->count.fetch_add(1, std::memory_order_relaxed);
        release();
        record_ = other.record_;
    }
    return *this;
}

CCfString& CCfString::operator=(CCfString&& other) noexcept
{
    if (this != &other) {
        release();
        record_ = std::exchange(other.record_, nullptr);
    }
    return *this;
}

void CCfString::release() noexcept
{
    Record* record = std::exchange(record_, nullptr);
    if (record == nullptr) return;
    // fetch_sub gives the count before the subtraction, so 1 means the last holder. The handle is
    // null here if hand_over has moved it out.
    if (record->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (record->handle != nullptr) (void)CfDestroyString(record->handle);
        delete record;
    }
}

void CCfString::take_from_variant(const CfVariant& value)
{
    release();
    *this = copy_of(value.v.str);
}

uint32_t CCfString::length() const noexcept
{
    return record_ != nullptr && record_->handle != nullptr ? CfStringLen(record_->handle) : 0;
}

void CCfString::hand_over(CfVariant* value)
{
    if (value == nullptr) return;
    CFSTR out = nullptr;
    if (record_ == nullptr || record_->handle == nullptr) {
        out = CfCreateString(kEmptyText);
    } else if (record_->count.load(std::memory_order_acquire) <= 1 && CfStringRefCount(record_->handle) <= 1) {
        // The null left in the record makes the release below free the record alone, not the
        // string the variant now owns.
        out = std::exchange(record_->handle, nullptr);
    } else {
        out = CfCopyString(record_->handle);
    }
    // Checked before the variant is cleared, so a failure leaves both the variant and this holder
    // as they were.
    if (out == nullptr) throw std::bad_alloc();
    (void)CfVariantClear(value);
    value->vt = CF_VT_STRING;
    value->v.str = out;
    release();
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
