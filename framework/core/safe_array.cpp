// Safe arrays: a descriptor (element type, bounds, access count) and one block of elements.
//
// Storage order: the first dimension varies fastest. With lower bounds l0, l1, ... and counts
// c0, c1, ..., the element at indices (i0, i1, i2, ...) sits at position
//     (i0 - l0) + c0 * ((i1 - l1) + c1 * ((i2 - l2) + ...))
// of the storage that CfSafeArrayAccessData hands out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "boundary.h"
#include "live_counters.h"
#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"

// Keeps multi-dimensional arrays of integers, strings or variants behind an opaque pointer.
// Creation fixes the type and bounds and zero-fills the storage; later calls find an element
// through `locate` and then act by element type. An array owns its strings and variants, so
// putting and copying store copies of their own, and destroying releases each element before the
// block. The access count ties the calls together: every successful access needs one matching
// unaccess, and destruction is refused until the count is back at zero, also for arrays nested in
// variants.
struct CfSafeArray {
    uint16_t vt = CF_VT_EMPTY;
    uint32_t dims = 0;
    std::unique_ptr<CfSafeArrayBound[]> bounds;  // null when dims is 0
    // Product of all the bounds' counts; 0 when there are no dimensions or when one of them is
    // empty.
    std::size_t count = 0;                       // elements
    std::unique_ptr<std::byte[]> data;           // null when there are no elements
    // Blocks destruction only: putting and copying elements do not look at it.
    std::atomic<uint32_t> accesses{0};
};

namespace {

constexpr uint32_t max_dims = 64;

// A size of 0 doubles as the mark of an unsupported element type; `create_array` and
// `accessed_anywhere` both rely on that.
std::size_t element_size(uint16_t vt) noexcept
{
    switch (vt) {
    case CF_VT_I4:
        return sizeof(int32_t);
    case CF_VT_I8:
        return sizeof(int64_t);
    case CF_VT_VARIANT:
        return sizeof(CfVariant);
    case CF_VT_STRING:
        return sizeof(CFSTR);
    default:
        return 0;
    }
}

// The storage is raw bytes, so T must be the type that matches the array's `vt`; nothing here
// checks it.
template <class T>
T* elements(const CfSafeArray& a) noexcept
{
    return reinterpret_cast<T*>(a.data.get());
}

// Returns null for bad arguments and for lack of memory alike. Until the final release the
// descriptor is held by a unique_ptr, so an early return frees whatever was already allocated.
CfSafeArray* create_array(uint16_t vt, uint32_t dims, const CfSafeArrayBound* bounds) noexcept
{
    const std::size_t size = element_size(vt);
    if (size == 0 || dims > max_dims || (dims > 0 && bounds == nullptr)) return nullptr;
    // Without dimensions the count must start at 0; the empty product 1 would give the array an
    // element that no index can reach.
    std::size_t count = dims > 0 ? 1 : 0;
    for (uint32_t d = 0; d < dims; ++d) {
        // Divides before multiplying, so the product never wraps. With a 64-bit size_t and three
        // counts of 4294967295, the first two fit, but the third is refused because the running
        // product exceeds 4294967297, the largest factor still allowed. An empty dimension skips
        // the test, which would divide by zero.
        if (bounds[d].count != 0 && count > std::numeric_limits<std::size_t>::max() / bounds[d].count) return nullptr;
        count *= bounds[d].count;
    }
    // The element count may fit while the byte count does not; this keeps `count * size` below
    // from wrapping into a block that is too small.
    if (count > std::numeric_limits<std::size_t>::max() / size) return nullptr;

    std::unique_ptr<CfSafeArray> array(new (std::nothrow) CfSafeArray);
    if (array == nullptr) return nullptr;
    array->vt = vt;
    array->dims = dims;
    array->count = count;
    if (dims > 0) {
        array->bounds.reset(new (std::nothrow) CfSafeArrayBound[dims]);
        if (array->bounds == nullptr) return nullptr;
        std::memcpy(array->bounds.get(), bounds, dims * sizeof(CfSafeArrayBound));
    }
    if (count > 0) {
        // Zero bytes are null strings and empty variants alike.
        array->data.reset(new (std::nothrow) std::byte[count * size]());
        if (array->data == nullptr) return nullptr;
    }
    // Counted only once nothing can fail any more, so that each increment pairs with the decrement
    // in `destroy_array`.
    cf::core::array_created();
    return array.release();
}

// Whether this array, or one that its variants own, is being accessed: destroying must then
// refuse as a whole rather than stop half-way.
bool accessed_anywhere(const CfSafeArray& a) noexcept
{
    // Acquire pairs with the release in `unaccess_data`: a thread that reads zero here also sees
    // what the last accessor wrote before it let go.
    if (a.accesses.load(std::memory_order_acquire) != 0) return true;
    if (a.vt != CF_VT_VARIANT) return false;
    const CfVariant* items = elements<CfVariant>(a);
    for (std::size_t i = 0; i < a.count; ++i) {
        const CfVariant& item = items[i];
        // Only a tag of a known element type owns an array: any other tag is bad input whose
        // payload is never read (clearing refuses it).
        const bool owns_array = (item.vt & (CF_VT_ARRAY | CF_VT_BYREF)) == CF_VT_ARRAY &&
                                element_size(static_cast<uint16_t>(item.vt & ~CF_VT_ARRAY)) != 0;
        // Recurses, so an access to an array several levels down still blocks the outermost one.
        if (owns_array && item.v.array != nullptr && accessed_anywhere(*item.v.array)) return true;
    }
    return false;
}

// The access check covers the whole tree before anything is released, so a refusal leaves the
// array as it was.
[[nodiscard]] CFRESULT destroy_array(CfSafeArray* a) noexcept
{
    if (a == nullptr || accessed_anywhere(*a)) return RESULT_INVALID_ARG;
    // The storage is plain bytes and runs no element destructors, so owned strings and variants
    // must be released by hand before the delete. Integer arrays need no such pass.
    if (a->vt == CF_VT_STRING) {
        CFSTR* items = elements<CFSTR>(*a);
        for (std::size_t i = 0; i < a->count; ++i) (void)CfDestroyString(items[i]);
    } else if (a->vt == CF_VT_VARIANT) {
        CfVariant* items = elements<CfVariant>(*a);
        for (std::size_t i = 0; i < a->count; ++i) (void)CfVariantClear(&items[i]);
    }
    delete a;
    cf::core::array_destroyed();
    return RESULT_OK;
}

// An array without elements yields a null pointer with RESULT_OK, and that access still has to be
// given back.
[[nodiscard]] CFRESULT access_data(CfSafeArray* a, void** data) noexcept
{
    if (a == nullptr) return RESULT_INVALID_ARG;
    if (data == nullptr) return RESULT_NULL_POINTER;
    uint32_t seen = a->accesses.load(std::memory_order_relaxed);
    do {
        // A compare-exchange loop instead of a plain increment: at the maximum the count would
        // wrap to 0 and a busy array would look idle. A failed exchange reloads `seen`, so the
        // limit is tested again on each round.
        if (seen == std::numeric_limits<uint32_t>::max()) return RESULT_FAIL;
    } while (!a->accesses.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel));
    *data = a->data.get();
    return RESULT_OK;
}

[[nodiscard]] CFRESULT unaccess_data(CfSafeArray* a) noexcept
{
    if (a == nullptr) return RESULT_INVALID_ARG;
    uint32_t seen = a->accesses.load(std::memory_order_relaxed);
    do {
        // Refuses an unmatched call; subtracting from 0 would leave 4294967295 and block
        // destruction.
        if (seen == 0) return RESULT_INVALID_ARG;
    } while (!a->accesses.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel));
    return RESULT_OK;
}

// The bounds are lent, not copied: the pointer belongs to the array, ends with it, and is null
// when there are no dimensions.
[[nodiscard]] CFRESULT get_bounds(CfSafeArray* a, uint32_t* dims, const CfSafeArrayBound** bounds) noexcept
{
    if (a == nullptr) return RESULT_INVALID_ARG;
    if (dims == nullptr || bounds == nullptr) return RESULT_NULL_POINTER;
    *dims = a->dims;
    *bounds = a->bounds.get();
    return RESULT_OK;
}

[[nodiscard]] CFRESULT get_vartype(CfSafeArray* a, uint16_t* vt) noexcept
{
    if (a == nullptr) return RESULT_INVALID_ARG;
    if (vt == nullptr) return RESULT_NULL_POINTER;
    *vt = a->vt;
    return RESULT_OK;
}

// Position of the element at `indices` in storage order; bounds are checked in 64 bits so that
// a lower bound near the end of the 32-bit range neither wraps nor lets a far index in.
[[nodiscard]] CFRESULT locate(const CfSafeArray& a, const int32_t* indices, std::size_t* position) noexcept
{
    // Also covers arrays without dimensions, for which the loop below would run zero times and
    // accept position 0.
    if (a.count == 0) return RESULT_INVALID_ARG;
    std::size_t offset = 0;
    std::size_t stride = 1;
    for (uint32_t d = 0; d < a.dims; ++d) {
        const int64_t lower = a.bounds[d].lower;
        const int64_t index = indices[d];
        if (index < lower || index >= lower + static_cast<int64_t>(a.bounds[d].count)) return RESULT_INVALID_ARG;
        // With lower bounds (1, 0) and counts (3, 2), indices (2, 1) give 1 * 1 + 1 * 3 = 4, the
        // fifth of six elements.
        offset += static_cast<std::size_t>(index - lower) * stride;
        stride *= a.bounds[d].count;
    }
    *position = offset;
    return RESULT_OK;
}

// Narrows a 64-bit value only if it fits: 3000000000 is refused, not truncated. On refusal `out`,
// which is the array slot itself, keeps its old value.
[[nodiscard]] CFRESULT as_int32(const CfVariant& value, int32_t* out) noexcept
{
    if (value.vt == CF_VT_I4) {
        *out = value.v.i4;
        return RESULT_OK;
    }
    if (value.vt == CF_VT_I8 && value.v.i8 >= std::numeric_limits<int32_t>::min() &&
        value.v.i8 <= std::numeric_limits<int32_t>::max()) {
        *out = static_cast<int32_t>(value.v.i8);
        return RESULT_OK;
    }
    return RESULT_INVALID_ARG;
}

[[nodiscard]] CFRESULT as_int64(const CfVariant& value, int64_t* out) noexcept
{
    if (value.vt == CF_VT_I4) {
        *out = value.v.i4;
        return RESULT_OK;
    }
    if (value.vt == CF_VT_I8) {
        *out = value.v.i8;
        return RESULT_OK;
    }
    return RESULT_INVALID_ARG;
}

[[nodiscard]] CFRESULT put_string(CFSTR* slot, const CfVariant& value) noexcept
{
    CfVariant converted{};
    // Converting first means that a failure leaves the slot untouched, and that the old string is
    // released only after the value has been read.
    CF_RETURN_IF_FAILED(CfVariantChangeType(&converted, &value, 0, CF_VT_STRING));
    CFSTR old = *slot;
    *slot = converted.v.str;
    (void)CfDestroyString(old);
    return RESULT_OK;
}

[[nodiscard]] CFRESULT put_variant(CfVariant* slot, const CfVariant& value) noexcept
{
    // A separate copy first: the value may be the slot itself or live inside what it owns.
    CfVariant copy{};
    CF_RETURN_IF_FAILED(CfVariantCopy(&copy, &value));
    // The slot is overwritten only once its old content is cleared; if clearing is refused, the
    // copy is given up again. After the assignment the slot owns the copy's payload, so `copy`
    // must not be cleared.
    if (const CFRESULT cleared = CfVariantClear(slot); CF_FAILED(cleared)) {
        (void)CfVariantClear(&copy);
        return cleared;
    }
    *slot = copy;
    return RESULT_OK;
}

// `indices` must hold one entry per dimension, first dimension first; its length cannot be checked
// here.
[[nodiscard]] CFRESULT put_element(CfSafeArray* a, const int32_t* indices, const CfVariant* value) noexcept
{
    if (a == nullptr || indices == nullptr || value == nullptr) return RESULT_INVALID_ARG;
    std::size_t position = 0;
    CF_RETURN_IF_FAILED(locate(*a, indices, &position));
    switch (a->vt) {
    case CF_VT_I4:
        return as_int32(*value, &elements<int32_t>(*a)[position]);
    case CF_VT_I8:
        return as_int64(*value, &elements<int64_t>(*a)[position]);
    case CF_VT_STRING:
        return put_string(&elements<CFSTR>(*a)[position], *value);
    case CF_VT_VARIANT:
        return put_variant(&elements<CfVariant>(*a)[position], *value);
    default:
        return RESULT_INVALID_ARG;
    }
}

// Expects `to` to be a fresh array of the same type and bounds, with all bytes zero. A failure may
// leave it partly filled, with the remaining slots still null or empty.
[[nodiscard]] CFRESULT copy_elements(const CfSafeArray& from, CfSafeArray& to) noexcept
{
    switch (from.vt) {
    case CF_VT_STRING: {
        const CFSTR* source = elements<CFSTR>(from);
        CFSTR* target = elements<CFSTR>(to);
        for (std::size_t i = 0; i < from.count; ++i) {
            // Null stays null in the target, so a null result from the copy below can only mean
            // failure.
            if (source[i] == nullptr) continue;
            target[i] = CfCopyString(source[i]);
            if (target[i] == nullptr) return RESULT_OUT_OF_MEMORY;
        }
        return RESULT_OK;
    }
    case CF_VT_VARIANT: {
        const CfVariant* source = elements<CfVariant>(from);
        CfVariant* target = elements<CfVariant>(to);
        for (std::size_t i = 0; i < from.count; ++i) {
            CF_RETURN_IF_FAILED(CfVariantCopy(&target[i], &source[i]));
        }
        return RESULT_OK;
    }
    default:
        // An empty array has null storage, which memcpy must not be given.
        if (from.count > 0) std::memcpy(to.data.get(), from.data.get(), from.count * element_size(from.vt));
        return RESULT_OK;
    }
}

// The copy starts with an access count of zero, even when the source is being accessed, and `*out`
// is written only on success.
[[nodiscard]] CFRESULT copy_array(CfSafeArray* a, CfSafeArray** out) noexcept
{
    if (a == nullptr) return RESULT_INVALID_ARG;
    if (out == nullptr) return RESULT_NULL_POINTER;
    // The source is valid, so creating its twin can only fail for want of memory.
    cf::unique_array copy(create_array(a->vt, a->dims, a->bounds.get()));
    if (!copy) return RESULT_OUT_OF_MEMORY;
    CF_RETURN_IF_FAILED(copy_elements(*a, *copy.get()));
    *out = copy.detach();
    return RESULT_OK;
}

}  // namespace

// Null is the only sign of failure; the caller ends a successful array with CfSafeArrayDestroy.
CfSafeArray* CfSafeArrayCreate(uint16_t vt, uint32_t dims, const CfSafeArrayBound* bounds)
{
    return cf::core::answer<CfSafeArray*>(nullptr, [=] { return create_array(vt, dims, bounds); });
}

CFRESULT CfSafeArrayDestroy(CfSafeArray* a)
{
    return cf::guarded([a] { return destroy_array(a); });
}

CFRESULT CfSafeArrayAccessData(CfSafeArray* a, void** data)
{
    return cf::guarded([=] { return access_data(a, data); });
}

CFRESULT CfSafeArrayUnaccessData(CfSafeArray* a)
{
    return cf::guarded([a] { return unaccess_data(a); });
}

CFRESULT CfSafeArrayGetBounds(CfSafeArray* a, uint32_t* dims, const CfSafeArrayBound** bounds)
{
    return cf::guarded([=] { return get_bounds(a, dims, bounds); });
}

CFRESULT CfSafeArrayGetVartype(CfSafeArray* a, uint16_t* vt)
{
    return cf::guarded([=] { return get_vartype(a, vt); });
}

// The value stays the caller's: strings and variants are stored as the array's own copies.
CFRESULT CfSafeArrayPutElement(CfSafeArray* a, const int32_t* indices, const CfVariant* value)
{
    return cf::guarded([=] { return put_element(a, indices, value); });
}

CFRESULT CfSafeArrayCopy(CfSafeArray* a, CfSafeArray** out)
{
    return cf::guarded([=] { return copy_array(a, out); });
}
