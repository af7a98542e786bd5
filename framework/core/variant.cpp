// Variants: a tag and a value, owning what the tag says (a string, an array, one interface
// reference) unless the by-reference flag is set. Every operation builds its result before it
// touches the target, so a failure leaves the target as it was, and so does bad input.
#include <charconv>
#include <cstdint>

#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"
#include "cf/cf_interfaces.h"

namespace {

static_assert(sizeof(CfVariant::v) == sizeof(int64_t), "zeroing i8 zeroes the whole value");

constexpr bool is_element_type(uint16_t type) noexcept
{
    return type == CF_VT_I4 || type == CF_VT_I8 || type == CF_VT_VARIANT || type == CF_VT_STRING;
}

constexpr bool is_supported(uint16_t vt) noexcept
{
    const uint16_t base = vt & ~CF_VT_BYREF;
    if ((base & CF_VT_ARRAY) != 0) return is_element_type(base & ~CF_VT_ARRAY);
    switch (base) {
    case CF_VT_EMPTY:
    case CF_VT_I4:
    case CF_VT_I8:
    case CF_VT_UNKNOWN:
    case CF_VT_OBJECT:
    case CF_VT_STRING:
        return true;
    default:
        return false;
    }
}

constexpr bool is_interface(uint16_t vt) noexcept
{
    return vt == CF_VT_UNKNOWN || vt == CF_VT_OBJECT;
}

constexpr bool is_owned_array(uint16_t vt) noexcept
{
    return (vt & (CF_VT_ARRAY | CF_VT_BYREF)) == CF_VT_ARRAY;
}

ICfUnknown* interface_of(const CfVariant& v) noexcept
{
    return static_cast<ICfUnknown*>(v.v.unk);
}

void set_empty(CfVariant* v) noexcept
{
    v->vt = CF_VT_EMPTY;
    v->v.i8 = 0;
}

[[nodiscard]] CFRESULT init_variant(CfVariant* v) noexcept
{
    if (v == nullptr) return RESULT_NULL_POINTER;
    set_empty(v);
    v->reserved[0] = v->reserved[1] = v->reserved[2] = 0;
    return RESULT_OK;
}

[[nodiscard]] CFRESULT clear_variant(CfVariant* v) noexcept
{
    if (v == nullptr) return RESULT_NULL_POINTER;
    if (!is_supported(v->vt)) return RESULT_INVALID_ARG;
    if (v->vt == CF_VT_STRING) {
        (void)CfDestroyString(v->v.str);
    } else if (is_interface(v->vt)) {
        if (ICfUnknown* unknown = interface_of(*v)) unknown->Release();
    } else if (is_owned_array(v->vt) && v->v.array != nullptr) {
        // An array being accessed refuses to go; the variant then keeps it.
        CF_RETURN_IF_FAILED(CfSafeArrayDestroy(v->v.array));
    }
    set_empty(v);
    return RESULT_OK;
}

// Gives `copy`, a bitwise copy of a supported variant, a share of its own in what it owns.
[[nodiscard]] CFRESULT own_copy(CfVariant* copy) noexcept
{
    if (copy->vt == CF_VT_STRING && copy->v.str != nullptr) {
        copy->v.str = CfCopyString(copy->v.str);
        if (copy->v.str == nullptr) return RESULT_OUT_OF_MEMORY;
    } else if (is_interface(copy->vt)) {
        if (ICfUnknown* unknown = interface_of(*copy)) unknown->AddRef();
    } else if (is_owned_array(copy->vt) && copy->v.array != nullptr) {
        CfSafeArray* array = nullptr;
        CF_RETURN_IF_FAILED(CfSafeArrayCopy(copy->v.array, &array));
        copy->v.array = array;
    }
    return RESULT_OK;
}

// Clears `target` and moves `value` in; when the target refuses to clear, `value` is released.
[[nodiscard]] CFRESULT replace(CfVariant* target, CfVariant* value) noexcept
{
    if (const CFRESULT cleared = clear_variant(target); CF_FAILED(cleared)) {
        (void)clear_variant(value);
        return cleared;
    }
    target->vt = value->vt;
    target->v = value->v;
    return RESULT_OK;
}

[[nodiscard]] CFRESULT copy_variant(CfVariant* target, const CfVariant* source) noexcept
{
    if (target == nullptr) return RESULT_NULL_POINTER;
    if (source == nullptr || !is_supported(source->vt)) return RESULT_INVALID_ARG;
    if (target == source) return RESULT_OK;
    // The source may live inside what the target owns, so the copy exists before the clear.
    CfVariant copy = *source;
    CF_RETURN_IF_FAILED(own_copy(&copy));
    return replace(target, &copy);
}

template <class Integer>
[[nodiscard]] CFRESULT decimal_text(Integer value, CFSTR* out) noexcept
{
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    if (error != std::errc{}) return RESULT_FAIL;
    CfChar units[sizeof digits];
    int32_t count = 0;
    for (const char* c = digits; c != end; ++c) units[count++] = static_cast<CfChar>(*c);
    return CfCreateCFSTRfromWCHAR(units, count, out);
}

[[nodiscard]] CFRESULT copied_string(CFSTR s, CFSTR* out) noexcept
{
    if (s == nullptr) {
        *out = nullptr;
        return RESULT_OK;
    }
    *out = CfCopyString(s);
    return *out != nullptr ? RESULT_OK : RESULT_OUT_OF_MEMORY;
}

// The text of a variant that can become a string; *out is set only on success.
[[nodiscard]] CFRESULT text_of(const CfVariant& source, CFSTR* out) noexcept
{
    switch (source.vt) {
    case CF_VT_STRING:
        return copied_string(source.v.str, out);
    case CF_VT_I4:
        return decimal_text(source.v.i4, out);
    case CF_VT_I8:
        return decimal_text(source.v.i8, out);
    case CF_VT_BYREF | CF_VT_STRING:
        if (source.v.byref == nullptr) return RESULT_INVALID_ARG;
        return copied_string(*static_cast<const CFSTR*>(source.v.byref), out);
    default:
        return RESULT_INVALID_ARG;
    }
}

[[nodiscard]] CFRESULT change_type(CfVariant* target, const CfVariant* source, uint16_t type) noexcept
{
    if (target == nullptr) return RESULT_NULL_POINTER;
    if (source == nullptr || type != CF_VT_STRING) return RESULT_INVALID_ARG;
    CfVariant converted{};
    converted.vt = CF_VT_STRING;
    CF_RETURN_IF_FAILED(text_of(*source, &converted.v.str));
    return replace(target, &converted);
}

}  // namespace

CFRESULT CfVariantInit(CfVariant* v)
{
    return cf::guarded([v] { return init_variant(v); });
}

CFRESULT CfVariantClear(CfVariant* v)
{
    return cf::guarded([v] { return clear_variant(v); });
}

CFRESULT CfVariantCopy(CfVariant* target, const CfVariant* source)
{
    return cf::guarded([=] { return copy_variant(target, source); });
}

// No conversion flags are defined yet, so `flags` changes nothing.
CFRESULT CfVariantChangeType(CfVariant* target, const CfVariant* source, uint16_t /*flags*/, uint16_t type)
{
    return cf::guarded([=] { return change_type(target, source, type); });
}
