// Bad input to every function: the documented result, and nothing changed.
#include <limits>

#include "checks.h"
#include "live_objects.h"
#include "scene.h"

namespace {

using namespace core_tests;
using CoreBadInput = CoreTest;

// Both ends of the range serve as indices because the offset from a lower bound can overflow
// there: in 32 bits, highest - (-1) has no result, and neither has lowest - 1.
constexpr int32_t lowest = std::numeric_limits<int32_t>::min();
constexpr int32_t highest = std::numeric_limits<int32_t>::max();

// The variant keeps owning the array. The one row that passes this handle to CfSafeArrayDestroy
// relies on being refused; if it succeeded, s.boxed would be left with a dead handle.
CfSafeArray* boxed_array(Scene& s)
{
    return s.boxed.v.array;
}

// The array inside the boxed array (its element at index 0).
CfSafeArray* nested_array(Scene& s)
{
    // The access ends on return, so a caller that wants the outer array accessed has to begin that
    // itself. The returned handle still belongs to the element.
    cf::array_access access(boxed_array(s));
    // data() is addressed by position, not by index: with a lower bound of -1, index 0 sits at
    // position 0 - (-1) = 1. Changing the bounds of the boxed array in the scene means changing
    // this 1.
    return static_cast<const CfVariant*>(access.data())[1].v.array;
}

// Runs `call` while `a` is accessed.
template <class Call>
CFRESULT while_accessed(CfSafeArray* a, Call call)
{
    // The guard lives until the result of `call` has been computed and is gone before the caller
    // sees it. The refusal is thus tested with the access open, while the snapshot that follows
    // finds it closed.
    cf::array_access access(a);
    return call();
}

// The lambdas capture nothing, so they convert to plain function pointers, and whatever a call
// needs comes from its Scene. The expected codes are not interchangeable: a null array handle
// expects RESULT_INVALID_ARG, while a null variant or critical section to work on expects
// RESULT_NULL_POINTER.
struct BadCall {
    const char* name;
    CFRESULT expected;
    CFRESULT (*call)(Scene& s);
};

// A length of -1 asks for the text up to its zero unit, so -2 is the first negative length with no
// meaning, and null units are refused even with -1 because there is nothing to scan. In a new row,
// keep the other arguments valid, or the expected code may come from a different check than the
// one named.
const BadCall bad_calls[] = {
    // Strings
    {"compare without order", RESULT_INVALID_ARG, [](Scene& s) { return CfCompareString(s.text, s.text, nullptr); }},
    {"units into a null out-address", RESULT_NULL_POINTER,
     [](Scene&) { return CfCreateCFSTRfromWCHAR(u"x", 1, nullptr); }},
    {"units with length -2", RESULT_INVALID_ARG,
     [](Scene& s) { return CfCreateCFSTRfromWCHAR(u"x", -2, &s.out_string); }},
    {"units with the lowest length", RESULT_INVALID_ARG,
     [](Scene& s) { return CfCreateCFSTRfromWCHAR(u"x", lowest, &s.out_string); }},
    {"null units with length 1", RESULT_INVALID_ARG,
     [](Scene& s) { return CfCreateCFSTRfromWCHAR(nullptr, 1, &s.out_string); }},
    {"null units to the zero unit", RESULT_INVALID_ARG,
     [](Scene& s) { return CfCreateCFSTRfromWCHAR(nullptr, -1, &s.out_string); }},
    {"UTF-8 without a size", RESULT_NULL_POINTER,
     [](Scene& s) { return CfCreateUTF8fromCFSTR(s.text, -1, s.buffer, nullptr); }},
    {"UTF-8 size query without a size", RESULT_NULL_POINTER,
     [](Scene& s) { return CfCreateUTF8fromCFSTR(s.text, -1, nullptr, nullptr); }},
    {"UTF-8 with length -2", RESULT_INVALID_ARG,
     [](Scene& s) { return CfCreateUTF8fromCFSTR(s.text, -2, s.buffer, &s.out_size); }},
    {"UTF-8 into a buffer too small", RESULT_INVALID_ARG,
     [](Scene& s) { return CfCreateUTF8fromCFSTR(s.text, -1, s.buffer, &s.out_size); }},

    // Variants
    {"init null", RESULT_NULL_POINTER, [](Scene&) { return CfVariantInit(nullptr); }},
    {"clear null", RESULT_NULL_POINTER, [](Scene&) { return CfVariantClear(nullptr); }},
    {"clear an unsupported tag", RESULT_INVALID_ARG, [](Scene& s) { return CfVariantClear(&s.odd); }},
    {"clear a variant whose array is accessed", RESULT_INVALID_ARG,
     [](Scene& s) { return while_accessed(boxed_array(s), [&s] { return CfVariantClear(&s.boxed); }); }},
    {"clear a variant whose nested array is accessed", RESULT_INVALID_ARG,
     [](Scene& s) { return while_accessed(nested_array(s), [&s] { return CfVariantClear(&s.boxed); }); }},
    {"copy into null", RESULT_NULL_POINTER, [](Scene& s) { return CfVariantCopy(nullptr, &s.held); }},
    {"copy from null", RESULT_INVALID_ARG, [](Scene& s) { return CfVariantCopy(&s.out_variant, nullptr); }},
    {"copy from an unsupported tag", RESULT_INVALID_ARG, [](Scene& s) { return CfVariantCopy(&s.out_variant, &s.odd); }},
    {"copy into an unsupported tag", RESULT_INVALID_ARG, [](Scene& s) { return CfVariantCopy(&s.odd, &s.boxed); }},
    {"copy into a variant whose array is accessed", RESULT_INVALID_ARG,
     [](Scene& s) { return while_accessed(boxed_array(s), [&s] { return CfVariantCopy(&s.boxed, &s.held); }); }},
    {"change type into null", RESULT_NULL_POINTER,
     [](Scene& s) { return CfVariantChangeType(nullptr, &s.held, 0, CF_VT_STRING); }},
    {"change type from null", RESULT_INVALID_ARG,
     [](Scene& s) { return CfVariantChangeType(&s.out_variant, nullptr, 0, CF_VT_STRING); }},
    {"change type to a 32-bit integer", RESULT_INVALID_ARG,
     [](Scene& s) { return CfVariantChangeType(&s.out_variant, &s.held, 0, CF_VT_I4); }},
    {"change type to an unsupported tag", RESULT_INVALID_ARG,
     [](Scene& s) { return CfVariantChangeType(&s.out_variant, &s.held, 0, 0x0007); }},
    {"change type of an unsupported tag", RESULT_INVALID_ARG,
     [](Scene& s) { return CfVariantChangeType(&s.out_variant, &s.odd, 0, CF_VT_STRING); }},
    {"change type of an array", RESULT_INVALID_ARG,
     [](Scene& s) { return CfVariantChangeType(&s.out_variant, &s.boxed, 0, CF_VT_STRING); }},
    {"change type of a null string reference", RESULT_INVALID_ARG,
     [](Scene& s) { return CfVariantChangeType(&s.out_variant, &s.dangling, 0, CF_VT_STRING); }},
    {"change type into an unsupported tag", RESULT_INVALID_ARG,
     [](Scene& s) { return CfVariantChangeType(&s.odd, &s.held, 0, CF_VT_STRING); }},

    // Safe arrays
    {"destroy null", RESULT_INVALID_ARG, [](Scene&) { return CfSafeArrayDestroy(nullptr); }},
    {"destroy while accessed", RESULT_INVALID_ARG,
     [](Scene& s) { return while_accessed(s.names, [&s] { return CfSafeArrayDestroy(s.names); }); }},
    {"destroy while a nested array is accessed", RESULT_INVALID_ARG, [](Scene& s) {
         // The access is on the inner array, while the destroy is asked of the outer one. The
         // library has to look through the nested elements before it releases the first of them,
         // or the refusal would leave a half-destroyed array.
         return while_accessed(nested_array(s), [&s] { return CfSafeArrayDestroy(boxed_array(s)); });
     }},
    {"access null", RESULT_INVALID_ARG, [](Scene& s) { return CfSafeArrayAccessData(nullptr, &s.out_data); }},
    {"access into a null out-address", RESULT_NULL_POINTER,
     [](Scene& s) { return CfSafeArrayAccessData(s.numbers, nullptr); }},
    {"end access of null", RESULT_INVALID_ARG, [](Scene&) { return CfSafeArrayUnaccessData(nullptr); }},
    {"end access that was never begun", RESULT_INVALID_ARG,
     [](Scene& s) { return CfSafeArrayUnaccessData(s.numbers); }},
    {"bounds of null", RESULT_INVALID_ARG,
     [](Scene& s) { return CfSafeArrayGetBounds(nullptr, &s.out_dims, &s.out_bounds); }},
    {"bounds without dims", RESULT_NULL_POINTER,
     [](Scene& s) { return CfSafeArrayGetBounds(s.numbers, nullptr, &s.out_bounds); }},
    {"bounds without bounds", RESULT_NULL_POINTER,
     [](Scene& s) { return CfSafeArrayGetBounds(s.numbers, &s.out_dims, nullptr); }},
    {"element type of null", RESULT_INVALID_ARG, [](Scene& s) { return CfSafeArrayGetVartype(nullptr, &s.out_vt); }},
    {"element type into a null out-address", RESULT_NULL_POINTER,
     [](Scene& s) { return CfSafeArrayGetVartype(s.numbers, nullptr); }},
    {"put into null", RESULT_INVALID_ARG, [](Scene& s) {
         const int32_t index = 0;
         // The index and the value have real addresses, so the array handle is the only null here.
         return CfSafeArrayPutElement(nullptr, &index, &s.out_variant);
     }},
    {"put without indices", RESULT_INVALID_ARG,
     [](Scene& s) { return CfSafeArrayPutElement(s.numbers, nullptr, &s.out_variant); }},
    {"put without a value", RESULT_INVALID_ARG, [](Scene& s) {
         const int32_t index = 0;
         // The index address is real, which leaves the missing value as the only null.
         return CfSafeArrayPutElement(s.numbers, &index, nullptr);
     }},
    {"put below the lower bound", RESULT_INVALID_ARG, [](Scene& s) {
         // The refusals at -2 here and at 2 below hold only while the scene keeps the indices of
         // `numbers` within -1 to 1. Widening that array would turn these rows into calls with a
         // valid index.
         const int32_t index = -2;
         return CfSafeArrayPutElement(s.numbers, &index, &s.out_variant);
     }},
    {"put past the last index", RESULT_INVALID_ARG, [](Scene& s) {
         const int32_t index = 2;
         return CfSafeArrayPutElement(s.numbers, &index, &s.out_variant);
     }},
    {"put at the lowest index", RESULT_INVALID_ARG, [](Scene& s) {
         // `lowest` has namespace scope, so a lambda without captures can pass its address. A
         // range check that subtracts a positive lower bound in 32 bits would overflow on it.
         return CfSafeArrayPutElement(s.numbers, &lowest, &s.out_variant);
     }},
    {"put at the highest index", RESULT_INVALID_ARG, [](Scene& s) {
         // The opposite end: subtracting a negative lower bound in 32 bits would overflow, and a
         // wrapped offset could pass for a small one.
         return CfSafeArrayPutElement(s.numbers, &highest, &s.out_variant);
     }},
    {"put a string into 32-bit integers", RESULT_INVALID_ARG, [](Scene& s) {
         const int32_t index = 0;
         // Conversion is not symmetric: the allocation test puts the integer 5 into an array of
         // strings, but a string is not turned into a 32-bit element.
         return CfSafeArrayPutElement(s.numbers, &index, &s.held);
     }},
    {"put an array into strings", RESULT_INVALID_ARG, [](Scene& s) {
         const int32_t index = 1;
         // An array has no conversion to a string, just as CfVariantChangeType refuses it above,
         // and the string already in the element has to survive the attempt.
         return CfSafeArrayPutElement(s.names, &index, &s.boxed);
     }},
    {"put a null string reference into strings", RESULT_INVALID_ARG, [](Scene& s) {
         const int32_t index = 0;
         // The reference has no address to read through, which must be noticed before the string
         // in the element is given up.
         return CfSafeArrayPutElement(s.names, &index, &s.dangling);
     }},
    {"put an unsupported tag into variants", RESULT_INVALID_ARG, [](Scene& s) {
         const int32_t index = 0;
         // An element of type variant can hold values of different types, but the tag is still
         // checked: an element with an unsupported tag could later be neither copied nor cleared.
         return CfSafeArrayPutElement(boxed_array(s), &index, &s.odd);
     }},
    {"copy null", RESULT_INVALID_ARG, [](Scene& s) { return CfSafeArrayCopy(nullptr, &s.out_array); }},
    {"copy into a null out-address", RESULT_NULL_POINTER, [](Scene& s) { return CfSafeArrayCopy(s.numbers, nullptr); }},

    // Critical sections
    {"initialise null", RESULT_NULL_POINTER, [](Scene&) { return CfInitializeCriticalSection(nullptr); }},
    {"enter null", RESULT_NULL_POINTER, [](Scene&) { return CfEnterCriticalSection(nullptr); }},
    {"leave null", RESULT_NULL_POINTER, [](Scene&) { return CfLeaveCriticalSection(nullptr); }},
    {"delete null", RESULT_NULL_POINTER, [](Scene&) { return CfDeleteCriticalSection(nullptr); }},
    {"enter one never initialised", RESULT_INVALID_ARG, [](Scene& s) { return CfEnterCriticalSection(&s.idle); }},
    {"leave one never initialised", RESULT_INVALID_ARG, [](Scene& s) { return CfLeaveCriticalSection(&s.idle); }},
    {"delete one never initialised", RESULT_INVALID_ARG, [](Scene& s) { return CfDeleteCriticalSection(&s.idle); }},
};

// The snapshot makes a refusal that has already done part of its work fail, even when it answers
// the right code.
TEST_F(CoreBadInput, RefusedAndNothingChanged)
{
    for (const BadCall& c : bad_calls) {
        SCOPED_TRACE(c.name);
        // A new scene for each row keeps the damage of one failing call out of the rows after it.
        Scene scene;
        const std::string before = snapshot(scene);
        EXPECT_TRUE(ResultIs(c.call(scene), c.expected));
        EXPECT_EQ(snapshot(scene), before);
    }
}

// Functions that answer with a value give the documented null or 0.
TEST_F(CoreBadInput, ValueAnswersAreNullOrZero)
{
    // These calls take nothing from the scene, so the pointer has no parameter; the scene in the
    // loop is there only to show side effects.
    struct Case {
        const char* name;
        bool (*answers_nothing)();
    };
    // Three such counts multiply to about 2^96, beyond 64 bits. Two give 2^64 - 2^33 + 1, which
    // still fits a 64-bit count, so that case gets as far as the multiplication by the element
    // size. Static storage lets the lambdas use the array without capturing it.
    static const CfSafeArrayBound huge[] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
    // All counts are 0, so no size can overflow and a refusal has to come from the element type or
    // from the number of dimensions. The 65 entries also keep the 65-dimension case within real
    // memory should the bounds be read.
    static const CfSafeArrayBound many[65] = {};
    const Case cases[] = {
        {"string from null", [] { return CfCreateString(nullptr) == nullptr; }},
        {"copy of null", [] { return CfCopyString(nullptr) == nullptr; }},
        {"length of null", [] { return CfStringLen(nullptr) == 0; }},
        {"count of null", [] { return CfStringRefCount(nullptr) == 0; }},
        {"array of empties", [] { return CfSafeArrayCreate(CF_VT_EMPTY, 1, huge) == nullptr; }},
        {"array of an unsupported type", [] { return CfSafeArrayCreate(0x0007, 1, many) == nullptr; }},
        {"array of interfaces", [] { return CfSafeArrayCreate(CF_VT_UNKNOWN, 1, many) == nullptr; }},
        {"array of arrays", [] { return CfSafeArrayCreate(CF_VT_ARRAY | CF_VT_I4, 1, many) == nullptr; }},
        {"array of references", [] { return CfSafeArrayCreate(CF_VT_BYREF | CF_VT_I4, 1, many) == nullptr; }},
        {"dimensions without bounds", [] { return CfSafeArrayCreate(CF_VT_I4, 1, nullptr) == nullptr; }},
        {"65 dimensions", [] { return CfSafeArrayCreate(CF_VT_I4, 65, many) == nullptr; }},
        {"element count overflows", [] { return CfSafeArrayCreate(CF_VT_I4, 3, huge) == nullptr; }},
        {"byte count overflows", [] { return CfSafeArrayCreate(CF_VT_VARIANT, 2, huge) == nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        const std::string before = snapshot(scene);
        // A case that wrongly makes an object drops its handle here, so the live counts in
        // TearDown report it as well.
        EXPECT_TRUE(c.answers_nothing());
        EXPECT_EQ(snapshot(scene), before);
    }
}

}  // namespace
