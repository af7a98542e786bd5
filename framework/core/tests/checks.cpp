/*
 * Turns strings, variants and arrays into readable text, and builds on that the assertions and
 * ready-made variants the core tests share. The describe overloads call one another: a variant
 * hands its array on, the array its elements, and each element comes back to the string or variant
 * form, with `detail` passed down unchanged. Array elements are read between a begin and an end of
 * access, so describing an array leaves its access state as it was. The assertion helpers use the
 * same text to explain a mismatch.
 */
#include "checks.h"

#include <cstdio>

namespace core_tests {

namespace {

std::string hex(uint64_t value)
{
    // The longest result is "0x", 16 digits and the zero, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string address(const void* p)
{
    return "@" + hex(reinterpret_cast<uintptr_t>(p));
}

std::size_t element_count(uint32_t dims, const CfSafeArrayBound* bounds)
{
    // Without this, no dimensions would give the empty product 1 and an element would be read that
    // does not exist. Bounds with counts 2 and 3 give 6, and a count of 0 gives 0.
    if (dims == 0) return 0;
    std::size_t count = 1;
    for (uint32_t d = 0; d < dims; ++d) count *= bounds[d].count;
    return count;
}

std::string describe_elements(CfSafeArray* a, uint16_t vt, std::size_t count, Detail detail)
{
    void* data = nullptr;
    // From here to the matching end of access there must be no early return: an array left
    // accessed refuses to be destroyed.
    if (CfSafeArrayAccessData(a, &data) != RESULT_OK) return "{not accessible}";
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        switch (vt) {
        case CF_VT_I4:
            out += std::to_string(static_cast<const int32_t*>(data)[i]);
            break;
        case CF_VT_I8:
            out += std::to_string(static_cast<const int64_t*>(data)[i]);
            break;
        case CF_VT_STRING:
            out += describe(static_cast<CFSTR*>(data)[i], detail);
            break;
        case CF_VT_VARIANT:
            out += describe(static_cast<const CfVariant*>(data)[i], detail);
            break;
        default:
            out += "?";
        }
    }
    (void)CfSafeArrayUnaccessData(a);
    return out + "}";
}

}  // namespace

std::string printable(std::u16string_view text)
{
    std::string out;
    for (const char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
            out += escaped;
        }
    }
    return out;
}

std::string describe(CFSTR s, Detail detail)
{
    // Null is told apart from empty text here, although HoldsText treats the two alike.
    if (s == nullptr) return "null";
    std::string out = "\"" + printable(text_of(s)) + "\"";
    if (detail == Detail::identity) out += address(s) + "#" + std::to_string(CfStringRefCount(s));
    return out;
}

std::string describe(const CfVariant& v, Detail detail)
{
    std::string out = "tag " + hex(v.vt) + " ";
    // Tested before the array flag, because with both set the value is an address and not an array
    // handle. The address is printed but not followed, so a null reference can be described too.
    if ((v.vt & CF_VT_BYREF) != 0) return out + "byref " + address(v.v.byref);
    if ((v.vt & CF_VT_ARRAY) != 0) return out + describe(v.v.array, detail);
    switch (v.vt) {
    case CF_VT_EMPTY:
        // The value word is shown because an empty variant is expected to have it zero; leftovers
        // become visible.
        return out + "empty " + hex(static_cast<uint64_t>(v.v.i8));
    case CF_VT_I4:
        return out + std::to_string(v.v.i4);
    case CF_VT_I8:
        return out + std::to_string(v.v.i8);
    case CF_VT_STRING:
        return out + describe(v.v.str, detail);
    case CF_VT_UNKNOWN:
    case CF_VT_OBJECT:
        // Only the address is printed. Calling the object would change the counts some tests read.
        return out + "interface " + address(v.v.unk);
    default:
        return out + "value " + hex(static_cast<uint64_t>(v.v.i8));
    }
}

std::string describe(CfSafeArray* a, Detail detail)
{
    if (a == nullptr) return "null array";
    uint16_t vt = 0;
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    if (CfSafeArrayGetVartype(a, &vt) != RESULT_OK || CfSafeArrayGetBounds(a, &dims, &bounds) != RESULT_OK) {
        return "array that refuses to describe itself";
    }
    std::string out = "array of " + hex(vt);
    if (detail == Detail::identity) out += " " + address(a);
    out += " [";
    for (uint32_t d = 0; d < dims; ++d) {
        if (d > 0) out += ", ";
        // A dimension prints as lower bound and count, so {3, 1} reads "1 +3" and covers indices 1
        // to 3.
        out += std::to_string(bounds[d].lower) + " +" + std::to_string(bounds[d].count);
    }
    return out + "] " + describe_elements(a, vt, element_count(dims, bounds), detail);
}

::testing::AssertionResult ResultIs(CFRESULT actual, CFRESULT expected)
{
    if (actual == expected) return ::testing::AssertionSuccess();
    // Going through uint32_t keeps a code with its top bit set at eight digits instead of
    // sign-extending it to sixteen.
    return ::testing::AssertionFailure() << "gave " << CfResultName(actual) << " (" << hex(static_cast<uint32_t>(actual))
                                         << "), expected " << CfResultName(expected);
}

::testing::AssertionResult HoldsText(CFSTR s, std::u16string_view expected)
{
    const std::u16string actual = text_of(s);
    if (actual != expected) {
        return ::testing::AssertionFailure() << "holds \"" << printable(actual) << "\", expected \""
                                             << printable(expected) << "\"";
    }
    // The zero unit lies just past the counted text. A null handle has no units to index, so it is
    // left out.
    if (s != nullptr && s[actual.size()] != 0) {
        return ::testing::AssertionFailure() << "the text is not followed by a zero unit";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsEmptyVariant(const CfVariant& v)
{
    if (v.vt == CF_VT_EMPTY && v.v.i8 == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "is " << describe(v) << ", expected an empty variant";
}

CfVariant int32_variant(int32_t value)
{
    CfVariant v{};
    v.vt = CF_VT_I4;
    v.v.i4 = value;
    return v;
}

CfVariant int64_variant(int64_t value)
{
    CfVariant v{};
    v.vt = CF_VT_I8;
    v.v.i8 = value;
    return v;
}

CfVariant string_variant(CFSTR s)
{
    CfVariant v{};
    v.vt = CF_VT_STRING;
    v.v.str = s;
    return v;
}

CfVariant array_variant(CfSafeArray* a)
{
    CfVariant v{};
    uint16_t vt = 0;
    (void)CfSafeArrayGetVartype(a, &vt);
    // The tag combines the array flag with the element type the array itself reports, so the two
    // can't disagree.
    v.vt = static_cast<uint16_t>(CF_VT_ARRAY | vt);
    v.v.array = a;
    return v;
}

CfVariant by_reference(uint16_t type, void* address_of_value)
{
    // Only the address is stored, so the value has to outlive the variant.
    CfVariant v{};
    v.vt = static_cast<uint16_t>(CF_VT_BYREF | type);
    v.v.byref = address_of_value;
    return v;
}

}  // namespace core_tests
