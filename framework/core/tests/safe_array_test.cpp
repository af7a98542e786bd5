// Safe arrays: shapes of 0, 1 and 3 dimensions, storage order, bounds checks in 64 bits,
// conversions on the way in, counted access, deep copies.
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "checks.h"
#include "counting_object.h"
#include "live_objects.h"

namespace {

using namespace core_tests;
using CoreSafeArray = CoreTest;
using Bounds = std::vector<CfSafeArrayBound>;

// A shape without dimensions counts 0 elements, not the 1 that an empty product would give, so
// callers can treat it like a shape with an empty dimension. {{2, 1}, {3, -1}, {4, 10}} gives 2 *
// 3 * 4 = 24, while {{0, 7}} gives 0.
std::size_t element_count(const Bounds& bounds)
{
    if (bounds.empty()) return 0;
    std::size_t count = 1;
    for (const CfSafeArrayBound& b : bounds) count *= b.count;
    return count;
}

// Every index tuple of a shape, first dimension fastest, with the test's own storage position.
void for_each_index(const Bounds& bounds, const std::function<void(const std::vector<int32_t>&, std::size_t)>& visit)
{
    const std::size_t count = element_count(bounds);
    for (std::size_t position = 0; position < count; ++position) {
        std::vector<int32_t> indices;
        std::size_t rest = position;
        for (const CfSafeArrayBound& b : bounds) {
            // Peels the position apart like a number with mixed bases. In {{2, 1}, {3, -1}, {4,
            // 10}} position 9 gives 9 % 2 = 1, index 2; then rest 4, 4 % 3 = 1, index 0; then rest
            // 1, index 11. The division by a zero count cannot happen, because such a shape has no
            // positions and the outer loop does not run.
            indices.push_back(static_cast<int32_t>(b.lower + static_cast<int64_t>(rest % b.count)));
            rest /= b.count;
        }
        visit(indices, position);
    }
}

// Reads one element straight from the storage, so a test of PutElement does not depend on another
// element call. The indices must lie within the bounds, since nothing here checks them before the
// storage is read.
std::string element_text(CfSafeArray* a, const std::vector<int32_t>& indices, const Bounds& bounds)
{
    std::size_t position = 0;
    std::size_t stride = 1;
    for (std::size_t d = 0; d < bounds.size(); ++d) {
        // The inverse of the split in for_each_index. Indices {2, 0, 11} in {{2, 1}, {3, -1}, {4,
        // 10}} give 1 * 1 + 1 * 2 + 1 * 6 = 9. The subtraction is done in 64 bits so that a bound
        // near either end of the 32-bit range cannot overflow it.
        position += static_cast<std::size_t>(indices[d] - static_cast<int64_t>(bounds[d].lower)) * stride;
        stride *= bounds[d].count;
    }
    uint16_t vt = 0;
    (void)CfSafeArrayGetVartype(a, &vt);
    // The access ends when the function returns, after the text has been built, so the caller may
    // destroy the array right afterwards.
    cf::array_access access(a);
    if (!access.accessed()) return "not accessible";
    switch (vt) {
    case CF_VT_I4:
        return "i4 " + std::to_string(static_cast<const int32_t*>(access.data())[position]);
    case CF_VT_I8:
        return "i8 " + std::to_string(static_cast<const int64_t*>(access.data())[position]);
    case CF_VT_STRING:
        return "str " + describe(static_cast<CFSTR*>(access.data())[position]);
    case CF_VT_VARIANT:
        return "var " + describe(static_cast<const CfVariant*>(access.data())[position]);
    default:
        return "?";
    }
}

// How an element that was never put reads.
std::string zero_text(uint16_t vt)
{
    // These texts have to match what element_text builds for a zeroed element of the same type; a
    // change of wording in one needs the same change in the other.
    switch (vt) {
    case CF_VT_I4:
        return "i4 0";
    case CF_VT_I8:
        return "i8 0";
    case CF_VT_STRING:
        return "str null";
    default:
        return "var tag 0x0 empty 0x0";
    }
}

::testing::AssertionResult HasShape(CfSafeArray* a, uint16_t vt, const Bounds& bounds)
{
    uint16_t actual_vt = 0;
    // A start value that no shape here has, so a call that reports success without writing the
    // count is not mistaken for an array with 0 dimensions.
    uint32_t dims = 99;
    const CfSafeArrayBound* actual = nullptr;
    if (CfSafeArrayGetVartype(a, &actual_vt) != RESULT_OK || CfSafeArrayGetBounds(a, &dims, &actual) != RESULT_OK) {
        return ::testing::AssertionFailure() << "does not tell its shape";
    }
    if (actual_vt != vt) return ::testing::AssertionFailure() << "element type " << actual_vt << ", expected " << vt;
    if (dims != bounds.size()) return ::testing::AssertionFailure() << dims << " dimensions, expected " << bounds.size();
    // Without dimensions the array must hand out a null bounds pointer. Returning here also keeps
    // the pointer checks below away from that case.
    if (dims == 0) {
        if (actual != nullptr) return ::testing::AssertionFailure() << "bounds given without dimensions";
        return ::testing::AssertionSuccess();
    }
    // Equal contents are not enough: an array that kept the caller's pointer would pass the
    // comparison below and then change, or dangle, with the caller's vector.
    if (actual == bounds.data()) return ::testing::AssertionFailure() << "bounds are the caller's, not the array's own";
    for (uint32_t d = 0; d < dims; ++d) {
        if (actual[d].count != bounds[d].count || actual[d].lower != bounds[d].lower) {
            return ::testing::AssertionFailure() << "dimension " << d << " is [" << actual[d].lower << " +"
                                                 << actual[d].count << "]";
        }
    }
    return ::testing::AssertionSuccess();
}

// The name goes into the trace of a failing round. In the bounds each pair is count, then lower
// bound, and the first dimension is the one that varies fastest in storage.
struct Shape {
    const char* name;
    Bounds bounds;
};

// Two of the shapes have no elements for different reasons: one has no dimension at all, the other
// has a dimension of count 0 that still keeps its lower bound 7. {5, -2} covers the indices -2 to
// 2.
const Shape shapes[] = {
    {"no dimensions", {}},
    {"one dimension from 0", {{4, 0}}},
    {"one dimension, negative lower bound", {{5, -2}}},
    {"one dimension without elements", {{0, 7}}},
    {"three dimensions", {{2, 1}, {3, -1}, {4, 10}}},
    {"three dimensions, all negative", {{3, -5}, {1, -1}, {2, -100}}},
};

TEST_F(CoreSafeArray, CreateKeepsShapeAndZeroesElements)
{
    for (const uint16_t vt : {uint16_t{CF_VT_I4}, uint16_t{CF_VT_I8}, uint16_t{CF_VT_VARIANT}, uint16_t{CF_VT_STRING}}) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(std::string(shape.name) + ", element type " + std::to_string(vt));
            // The array is created from this local copy, which is altered afterwards, while the
            // expected shape is read from the untouched table entry.
            Bounds bounds = shape.bounds;
            const uint32_t arrays_before = CfDebugLiveArrays();
            cf::unique_array a(CfSafeArrayCreate(vt, static_cast<uint32_t>(bounds.size()), bounds.data()));
            ASSERT_TRUE(a);
            EXPECT_EQ(CfDebugLiveArrays(), arrays_before + 1);
            for (CfSafeArrayBound& b : bounds) b.lower += 1000;  // the array keeps its own bounds
            EXPECT_TRUE(HasShape(a.get(), vt, shape.bounds));

            // A pointer that is not null beforehand, so the null expected for an array without
            // elements must have been written by the call.
            void* data = reinterpret_cast<void*>(uintptr_t{1});
            ASSERT_TRUE(ResultIs(CfSafeArrayAccessData(a.get(), &data), RESULT_OK));
            const std::size_t count = element_count(shape.bounds);
            if (count == 0) {
                EXPECT_EQ(data, nullptr) << "no elements, no storage";
            } else {
                ASSERT_NE(data, nullptr);
                // The byte size is worked out by the test from the element type, so the comparison
                // covers the whole storage: 24 elements of CF_VT_I8 make 192 bytes that all have
                // to be zero.
                const std::size_t size = vt == CF_VT_I4 ? 4 : vt == CF_VT_I8 ? 8 : vt == CF_VT_VARIANT ? sizeof(CfVariant) : sizeof(CFSTR);
                const std::vector<unsigned char> zeros(count * size, 0);
                EXPECT_EQ(std::memcmp(data, zeros.data(), zeros.size()), 0) << "elements start zeroed";
            }
            // The access was opened by hand and has to be ended by hand, because an array with an
            // open access refuses to be destroyed.
            EXPECT_TRUE(ResultIs(CfSafeArrayUnaccessData(a.get()), RESULT_OK));
        }
    }
}

// Writes through index tuples and reads back through the flat storage, so a swapped dimension
// order shows as values in the wrong places. In {{2, 1}, {3, -1}, {4, 10}} the tuple {2, -1, 10}
// is position 1 and must hold 2.
TEST_F(CoreSafeArray, PutElementFollowsStorageOrder)
{
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        cf::unique_array a(CfSafeArrayCreate(CF_VT_I4, static_cast<uint32_t>(shape.bounds.size()), shape.bounds.data()));
        ASSERT_TRUE(a);
        for_each_index(shape.bounds, [&](const std::vector<int32_t>& indices, std::size_t position) {
            // Adding 1 keeps 0 out of the written values; an element that was missed still reads 0
            // and fails.
            const CfVariant value = int32_variant(static_cast<int32_t>(position) + 1);
            EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), indices.data(), &value), RESULT_OK));
        });
        // Declared after the array, so it is destroyed first and the access is over by the time
        // the array goes.
        cf::array_access access(a.get());
        const auto* stored = static_cast<const int32_t*>(access.data());
        // For the shapes without elements this loop does not run, so the null data pointer they
        // give is not followed.
        for (std::size_t position = 0; position < element_count(shape.bounds); ++position) {
            EXPECT_EQ(stored[position], static_cast<int32_t>(position) + 1) << "at storage position " << position;
        }
    }
}

TEST_F(CoreSafeArray, PutElementRefusesIndicesOutOfBounds)
{
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        cf::unique_array a(CfSafeArrayCreate(CF_VT_I4, static_cast<uint32_t>(shape.bounds.size()), shape.bounds.data()));
        const std::string before = describe(a.get());
        const CfVariant value = int32_variant(9);
        std::vector<int32_t> inside;
        // Starts from the lower corner of the shape, so that in each round below just one
        // dimension is moved out of range. For the dimension of count 0 even this corner is
        // outside.
        for (const CfSafeArrayBound& b : shape.bounds) inside.push_back(b.lower);
        // With no dimensions there is no valid index, so the put is refused whatever the pointer
        // leads to. The loop over dimensions below would not cover this shape.
        if (shape.bounds.empty()) {
            const int32_t any = 0;
            EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), &any, &value), RESULT_INVALID_ARG));
        }
        for (std::size_t d = 0; d < shape.bounds.size(); ++d) {
            const int64_t lower = shape.bounds[d].lower;
            // The two nearest misses: one below the first index and one past the last. {3, -1}
            // gives -2 and 2; {0, 7} gives 6 and 7, and 7 is refused although it equals the lower
            // bound.
            for (const int64_t outside : {lower - 1, lower + shape.bounds[d].count}) {
                std::vector<int32_t> indices = inside;
                indices[d] = static_cast<int32_t>(outside);
                EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), indices.data(), &value), RESULT_INVALID_ARG))
                    << "dimension " << d << ", index " << outside;
            }
        }
        // A refused put must not have written anywhere, not even at the position that the wrong
        // index would have led to.
        EXPECT_EQ(describe(a.get()), before);
    }
}

// A 32-bit computation wraps at these bounds: it either refuses the last valid index or lets
// an index from the other end of the range in.
TEST_F(CoreSafeArray, BoundsAreCheckedWithoutWrapping)
{
    struct Case {
        const char* name;
        CfSafeArrayBound bound;
        int32_t index;
        CFRESULT expected;
    };
    constexpr int32_t lowest = std::numeric_limits<int32_t>::min();
    constexpr int32_t highest = std::numeric_limits<int32_t>::max();
    // For {2, highest} and index lowest the distance is -4294967295, which wraps to 1 in 32 bits
    // and would pass as the second element. For {3, highest - 2} the exclusive end is highest + 1,
    // which wraps to lowest and would refuse the valid index highest. The second element of {2,
    // highest} has no 32-bit index at all.
    const Case cases[] = {
        {"highest index as the only one", {1, highest}, highest, RESULT_OK},
        {"lowest index below the highest bound", {2, highest}, lowest, RESULT_INVALID_ARG},
        {"lowest index as the first", {2, lowest}, lowest, RESULT_OK},
        {"next to the lowest", {2, lowest}, lowest + 1, RESULT_OK},
        {"highest index above the lowest bound", {2, lowest}, highest, RESULT_INVALID_ARG},
        {"lowest index before 0", {3, 0}, lowest, RESULT_INVALID_ARG},
        {"just below the bound", {3, highest - 2}, highest - 3, RESULT_INVALID_ARG},
        {"last of a range ending at the highest", {3, highest - 2}, highest, RESULT_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts are at most 3, so these arrays stay tiny however extreme their lower bounds
        // are.
        cf::unique_array a(CfSafeArrayCreate(CF_VT_I4, 1, &c.bound));
        ASSERT_TRUE(a);
        const CfVariant value = int32_variant(5);
        EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), &c.index, &value), c.expected));
    }
}

TEST_F(CoreSafeArray, PutElementConvertsToTheElementType)
{
    // The string has to outlive the table, because the case for a string reference hands out the
    // address of `handle` and the element is made from what is found there.
    cf::unique_string shared(CfCreateString(u"by reference"));
    CFSTR handle = shared.get();
    CountingObject object;
    struct Case {
        const char* name;
        uint16_t vt;
        // A function and not a finished value, so that each owned string or array is created in
        // its own round and cleared at the end of it.
        std::function<CfVariant()> make;  // the value, owned by the case
        CFRESULT expected;
        std::string stored;
    };
    // The 64-bit values sit on both sides of the 32-bit limits: -2147483648 still fits, while
    // -2147483649 and 2147483648 are one step outside and are refused, not cut off. Text is not
    // parsed into a number, so the string "1" is refused, although numbers do become strings. A
    // refused case expects the zeroed element.
    const Case cases[] = {
        {"32-bit from 32-bit", CF_VT_I4, [] { return int32_variant(-7); }, RESULT_OK, "i4 -7"},
        {"32-bit from 64-bit that fits", CF_VT_I4, [] { return int64_variant(-2147483648LL); }, RESULT_OK, "i4 -2147483648"},
        {"32-bit from 64-bit too high", CF_VT_I4, [] { return int64_variant(2147483648LL); }, RESULT_INVALID_ARG, "i4 0"},
        {"32-bit from 64-bit too low", CF_VT_I4, [] { return int64_variant(-2147483649LL); }, RESULT_INVALID_ARG, "i4 0"},
        {"32-bit from a string", CF_VT_I4, [] { return string_variant(CfCreateString(u"1")); }, RESULT_INVALID_ARG, "i4 0"},
        {"32-bit from empty", CF_VT_I4, [] { return CfVariant{}; }, RESULT_INVALID_ARG, "i4 0"},
        {"64-bit from 32-bit", CF_VT_I8, [] { return int32_variant(-7); }, RESULT_OK, "i8 -7"},
        {"64-bit from 64-bit", CF_VT_I8, [] { return int64_variant(std::numeric_limits<int64_t>::min()); }, RESULT_OK,
         "i8 -9223372036854775808"},
        {"64-bit from a reference", CF_VT_I8, [] { return by_reference(CF_VT_I8, nullptr); }, RESULT_INVALID_ARG, "i8 0"},
        {"string from a string", CF_VT_STRING, [] { return string_variant(CfCreateString(u"x")); }, RESULT_OK, "str \"x\""},
        {"string from 32-bit", CF_VT_STRING, [] { return int32_variant(12); }, RESULT_OK, "str \"12\""},
        {"string from 64-bit", CF_VT_STRING, [] { return int64_variant(-5000000000LL); }, RESULT_OK, "str \"-5000000000\""},
        {"string from a string reference", CF_VT_STRING, [&handle] { return by_reference(CF_VT_STRING, &handle); },
         RESULT_OK, "str \"by reference\""},
        {"string from empty", CF_VT_STRING, [] { return CfVariant{}; }, RESULT_INVALID_ARG, "str null"},
        {"variant from 32-bit", CF_VT_VARIANT, [] { return int32_variant(4); }, RESULT_OK, "var tag 0x3 4"},
        {"variant from a string", CF_VT_VARIANT, [] { return string_variant(CfCreateString(u"v")); }, RESULT_OK,
         "var tag 0x32 \"v\""},
        {"variant from an array", CF_VT_VARIANT, [] { return array_variant(CfSafeArrayCreate(CF_VT_I8, 0, nullptr)); },
         RESULT_OK, "var tag 0x2014 array of 0x14 [] {}"},
        {"variant from empty", CF_VT_VARIANT, [] { return CfVariant{}; }, RESULT_OK, "var tag 0x0 empty 0x0"},
        {"variant from an unsupported tag", CF_VT_VARIANT,
         [] {
             // Only the tag is set and the value owns nothing, which is why the loop below can
             // leave it without a clear.
             CfVariant v{};
             v.vt = 0x0007;
             return v;
         },
         RESULT_INVALID_ARG, "var tag 0x0 empty 0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two elements at -1 and 0. The put goes to index 0, the second storage position, so a
        // lower bound that is ignored would change the neighbour instead.
        const Bounds bounds{{2, -1}};
        cf::unique_array a(CfSafeArrayCreate(c.vt, 1, bounds.data()));
        CfVariant value = c.make();
        // A plain copy of the bytes, which owns nothing and must not be cleared. It shows whether
        // the call altered the tag or the handle; the text taken next shows whether what the
        // handle leads to is still the same.
        const CfVariant value_bits = value;
        const std::string value_before = describe(value);
        const int32_t index = 0;
        EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), &index, &value), c.expected));
        EXPECT_EQ(element_text(a.get(), {0}, bounds), c.stored);
        EXPECT_EQ(element_text(a.get(), {-1}, bounds), zero_text(c.vt)) << "the neighbour is untouched";
        EXPECT_EQ(std::memcmp(&value, &value_bits, sizeof value), 0) << "the value is copied, not taken";
        EXPECT_EQ(describe(value), value_before);
        // The unsupported tag is left out because the clear is expected to succeed here.
        if (value.vt != 0x0007) {
            EXPECT_TRUE(ResultIs(CfVariantClear(&value), RESULT_OK));
        }
    }
    // An interface stored in a variant element is one more reference, given back with the array.
    {
        const Bounds bounds{{1, 0}};
        cf::unique_array a(CfSafeArrayCreate(CF_VT_VARIANT, 1, bounds.data()));
        CfVariant value{};
        value.vt = CF_VT_UNKNOWN;
        // The variant borrows the object's own reference and is not cleared. The count of 2 after
        // the put is therefore that one plus the reference held by the element.
        value.v.unk = object.unknown();
        const int32_t index = 0;
        EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), &index, &value), RESULT_OK));
        EXPECT_EQ(object.references, 2u);
    }
    // The block has ended and the array is gone, so exactly one release must have happened. The
    // object's first reference is still there.
    EXPECT_EQ(object.references, 1u);
    EXPECT_EQ(object.releases, 1u);
}

// The new element exists before the old one goes, so an element can be put onto itself.
TEST_F(CoreSafeArray, PutElementOntoItself)
{
    const Bounds bounds{{2, 0}};
    const int32_t index = 1;
    {
        cf::unique_array a(CfSafeArrayCreate(CF_VT_STRING, 1, bounds.data()));
        // Putting a number makes a new string "31" that the slot alone holds. Nothing else keeps
        // it alive, so giving up the old element before taking the new one would leave nothing to
        // take.
        const CfVariant text = int32_variant(31);
        ASSERT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), &index, &text), RESULT_OK));
        cf::array_access access(a.get());
        CFSTR* slots = static_cast<CFSTR*>(access.data());
        // The reference points into the array's own storage, at the very slot that is about to be
        // overwritten.
        const CfVariant itself = by_reference(CF_VT_STRING, &slots[1]);
        const uint32_t strings_before = CfDebugLiveStrings();
        ASSERT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), &index, &itself), RESULT_OK));
        EXPECT_TRUE(HoldsText(slots[1], u"31"));
        // Taking the new element and giving back the old one must cancel out. A count of 2 would
        // mean that the old element was forgotten.
        EXPECT_EQ(CfStringRefCount(slots[1]), 1u);
        EXPECT_EQ(CfDebugLiveStrings(), strings_before);
    }
    {
        cf::unique_array a(CfSafeArrayCreate(CF_VT_VARIANT, 1, bounds.data()));
        cf::unique_variant inner;
        *inner.get() = array_variant(CfSafeArrayCreate(CF_VT_STRING, 1, bounds.data()));
        ASSERT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), &index, inner.get()), RESULT_OK));
        cf::array_access access(a.get());
        CfVariant* slots = static_cast<CfVariant*>(access.data());
        // Described without identity, because the nested array may well have a new handle after
        // the put; what has to stay is its content.
        const std::string before = describe(slots[1]);
        const uint32_t arrays_before = CfDebugLiveArrays();
        ASSERT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), &index, &slots[1]), RESULT_OK));
        EXPECT_EQ(describe(slots[1]), before);
        // The nested array is copied for the new element and the old one is destroyed, so the
        // number of live arrays ends where it began.
        EXPECT_EQ(CfDebugLiveArrays(), arrays_before);
    }
}

TEST_F(CoreSafeArray, PutElementReplacesAndReleasesTheOldElement)
{
    const Bounds bounds{{1, 0}};
    cf::unique_array a(CfSafeArrayCreate(CF_VT_STRING, 1, bounds.data()));
    cf::unique_string first(CfCreateString(u"first"));
    // Borrows the handle of `first` and is not cleared. The string keeps its one owner in the
    // test, which is also what makes it possible to read its count after the element is replaced.
    const CfVariant first_value = string_variant(first.get());
    const int32_t index = 0;
    ASSERT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), &index, &first_value), RESULT_OK));
    EXPECT_EQ(CfStringRefCount(first.get()), 2u) << "stored as a share";
    const CfVariant second_value = int32_variant(2);
    ASSERT_TRUE(ResultIs(CfSafeArrayPutElement(a.get(), &index, &second_value), RESULT_OK));
    EXPECT_EQ(CfStringRefCount(first.get()), 1u) << "the old element was given back";
    EXPECT_EQ(element_text(a.get(), {0}, bounds), "str \"2\"");
}

TEST_F(CoreSafeArray, AccessIsCountedAndBlocksDestroy)
{
    const Bounds bounds{{3, 0}};
    // A bare handle, because this test destroys the array itself and expects some of those
    // attempts to be refused.
    CfSafeArray* a = CfSafeArrayCreate(CF_VT_STRING, 1, bounds.data());
    const CfVariant value = int32_variant(8);
    const int32_t index = 2;
    ASSERT_TRUE(ResultIs(CfSafeArrayPutElement(a, &index, &value), RESULT_OK));
    // Both counts are taken after the put, so they include the array and its one string. That is
    // why each ends exactly 1 lower.
    const uint32_t strings_before = CfDebugLiveStrings();
    const uint32_t arrays_before = CfDebugLiveArrays();

    void* first = nullptr;
    void* second = nullptr;
    ASSERT_TRUE(ResultIs(CfSafeArrayAccessData(a, &first), RESULT_OK));
    ASSERT_TRUE(ResultIs(CfSafeArrayAccessData(a, &second), RESULT_OK));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(ResultIs(CfSafeArrayDestroy(a), RESULT_INVALID_ARG));
    ASSERT_TRUE(ResultIs(CfSafeArrayUnaccessData(a), RESULT_OK));
    EXPECT_TRUE(ResultIs(CfSafeArrayDestroy(a), RESULT_INVALID_ARG)) << "one access is still open";
    EXPECT_EQ(CfDebugLiveArrays(), arrays_before);
    EXPECT_EQ(CfDebugLiveStrings(), strings_before) << "a refused destroy keeps the elements";
    // The put swaps one string for another, "8" for "9", which leaves the number of live strings
    // as it was.
    const CfVariant other = int32_variant(9);
    EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a, &index, &other), RESULT_OK)) << "allowed while accessed";
    // Read through the pointer from the first access: a put must not move the storage while
    // someone holds it.
    EXPECT_TRUE(HoldsText(static_cast<CFSTR*>(first)[2], u"9"));
    ASSERT_TRUE(ResultIs(CfSafeArrayUnaccessData(a), RESULT_OK));
    EXPECT_TRUE(ResultIs(CfSafeArrayUnaccessData(a), RESULT_INVALID_ARG)) << "no access left to end";
    ASSERT_TRUE(ResultIs(CfSafeArrayDestroy(a), RESULT_OK));
    EXPECT_EQ(CfDebugLiveArrays(), arrays_before - 1);
    EXPECT_EQ(CfDebugLiveStrings(), strings_before - 1);
}

// Destroying refuses as a whole when an array that it would take down with it is accessed.
TEST_F(CoreSafeArray, DestroyRefusesWhileANestedArrayIsAccessed)
{
    const Bounds bounds{{2, 0}};
    CfSafeArray* outer = CfSafeArrayCreate(CF_VT_VARIANT, 1, bounds.data());
    cf::unique_variant inner;
    *inner.get() = array_variant(CfSafeArrayCreate(CF_VT_I4, 1, bounds.data()));
    const int32_t index = 1;
    ASSERT_TRUE(ResultIs(CfSafeArrayPutElement(outer, &index, inner.get()), RESULT_OK));
    CfSafeArray* stored_inner = nullptr;
    {
        // The put stored a copy of the nested array, so the stored handle has to be fetched from
        // the outer storage. This access ends before the destroy is tried; otherwise the outer
        // array's own access would explain the refusal.
        cf::array_access access(outer);
        stored_inner = static_cast<CfVariant*>(access.data())[1].v.array;
    }
    // With identity the text includes handles and counts, so a destroy that released some elements
    // before it gave up would show.
    const std::string before = describe(outer, Detail::identity);
    {
        cf::array_access access(stored_inner);
        EXPECT_TRUE(ResultIs(CfSafeArrayDestroy(outer), RESULT_INVALID_ARG));
    }
    EXPECT_EQ(describe(outer, Detail::identity), before);
    EXPECT_TRUE(ResultIs(CfSafeArrayDestroy(outer), RESULT_OK));
}

// An element whose tag carries the array flag but no known element type owns nothing: its
// payload is never read, whatever bits it holds.
TEST_F(CoreSafeArray, DestroyLeavesThePayloadOfAnUnknownArrayTagUnread)
{
    const Bounds bounds{{2, 0}};
    CfSafeArray* a = CfSafeArrayCreate(CF_VT_VARIANT, 1, bounds.data());
    {
        // The tags are written straight into the storage, without PutElement. The block ends the
        // access before the destroy, which would otherwise be refused for that reason.
        cf::array_access access(a);
        auto* items = static_cast<CfVariant*>(access.data());
        items[0].vt = CF_VT_ARRAY | 0x0040;
        items[0].v.i8 = 0x0000B400DDE3;  // no array lives there
        items[1].vt = CF_VT_ARRAY | 0x1000 | CF_VT_STRING;
        items[1].v.i8 = 1;
    }
    EXPECT_TRUE(ResultIs(CfSafeArrayDestroy(a), RESULT_OK));
}

TEST_F(CoreSafeArray, DestroyGivesBackEveryElement)
{
    CountingObject object;
    cf::unique_string kept(CfCreateString(u"kept"));
    const Bounds bounds{{3, 0}};
    CfSafeArray* a = CfSafeArrayCreate(CF_VT_VARIANT, 1, bounds.data());
    // The first and the third value borrow from `kept` and `object`, which go on owning them. The
    // middle one owns a new array, so it is the one that has to be cleared.
    CfVariant values[3] = {string_variant(kept.get()), array_variant(CfSafeArrayCreate(CF_VT_STRING, 1, bounds.data())),
                           CfVariant{}};
    values[2].vt = CF_VT_OBJECT;
    values[2].v.unk = object.unknown();
    for (int32_t i = 0; i < 3; ++i) ASSERT_TRUE(ResultIs(CfSafeArrayPutElement(a, &i, &values[i]), RESULT_OK));
    // Cleared before the array is destroyed: the element holds its own copy, so this must neither
    // empty it nor cause it to be destroyed twice.
    ASSERT_TRUE(ResultIs(CfVariantClear(&values[1]), RESULT_OK));
    EXPECT_EQ(CfStringRefCount(kept.get()), 2u);
    EXPECT_EQ(object.references, 2u);

    ASSERT_TRUE(ResultIs(CfSafeArrayDestroy(a), RESULT_OK));
    EXPECT_EQ(CfStringRefCount(kept.get()), 1u);
    EXPECT_EQ(object.references, 1u);
    EXPECT_EQ(object.releases, 1u);
}

TEST_F(CoreSafeArray, CopyIsDeep)
{
    // Four elements, 2 * 1 * 2, with a different lower bound in each dimension, so a copy that
    // mixed up the dimensions would not have the same shape.
    const Bounds bounds{{2, 5}, {1, -3}, {2, 0}};
    struct Case {
        const char* name;
        uint16_t vt;
        std::function<CfVariant(int32_t)> value_at;  // owned by the caller
    };
    const Case cases[] = {
        {"32-bit", CF_VT_I4, [](int32_t i) { return int32_variant(i * 3); }},
        {"64-bit", CF_VT_I8, [](int32_t i) { return int64_variant(-(int64_t{1} << 40) - i); }},
        {"strings", CF_VT_STRING, [](int32_t i) { return int32_variant(i); }},
        {"variants with arrays",
         CF_VT_VARIANT,
         [](int32_t i) {
             // Even positions get a string and odd ones an array. With positions 0 to 3 that makes
             // two nested arrays, at 1 and 3.
             if (i % 2 == 0) return string_variant(CfCreateString(u"even"));
             const CfSafeArrayBound one{1, 0};
             CfSafeArray* inner = CfSafeArrayCreate(CF_VT_I4, 1, &one);
             const CfVariant number = int32_variant(i);
             const int32_t zero = 0;
             (void)CfSafeArrayPutElement(inner, &zero, &number);
             return array_variant(inner);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cf::unique_array original(CfSafeArrayCreate(c.vt, 3, bounds.data()));
        for_each_index(bounds, [&](const std::vector<int32_t>& indices, std::size_t position) {
            // Owns the value for one round: the element has its own share or copy by the time this
            // one is cleared.
            cf::unique_variant value;
            *value.get() = c.value_at(static_cast<int32_t>(position));
            EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(original.get(), indices.data(), value.get()), RESULT_OK));
        });
        const std::string content = describe(original.get());
        uint32_t nested = 0;
        {
            cf::array_access access(original.get());
            const auto* items = static_cast<const CfVariant*>(access.data());
            // The type is tested first in the condition, so the storage of the other types is not
            // read as variants.
            for (std::size_t i = 0; c.vt == CF_VT_VARIANT && i < element_count(bounds); ++i) {
                if ((items[i].vt & CF_VT_ARRAY) != 0) ++nested;
            }
        }
        const uint32_t arrays_before = CfDebugLiveArrays();

        cf::unique_array copy;
        ASSERT_TRUE(ResultIs(CfSafeArrayCopy(original.get(), copy.put()), RESULT_OK));
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.get(), original.get());
        EXPECT_TRUE(HasShape(copy.get(), c.vt, bounds));
        EXPECT_EQ(describe(copy.get()), content);
        // For the variants this is 1 + 2 = 3 new arrays. A copy that shared the nested ones would
        // add just 1.
        EXPECT_EQ(CfDebugLiveArrays(), arrays_before + 1 + nested) << "the copy and its nested arrays are new";

        // Changing every element of the original leaves the copy as it was.
        for_each_index(bounds, [&](const std::vector<int32_t>& indices, std::size_t) {
            // Put into every element type: it is stored as a number, becomes the string "-1", or
            // replaces a variant together with the array it held.
            const CfVariant other = int32_variant(-1);
            EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(original.get(), indices.data(), &other), RESULT_OK));
        });
        EXPECT_EQ(describe(copy.get()), content);
    }
}

TEST_F(CoreSafeArray, CopyOfAnEmptyOrAnAccessedArray)
{
    // With 0 dimensions there are no bounds to read, so a null pointer is accepted for them.
    cf::unique_array empty(CfSafeArrayCreate(CF_VT_VARIANT, 0, nullptr));
    cf::unique_array copy;
    ASSERT_TRUE(ResultIs(CfSafeArrayCopy(empty.get(), copy.put()), RESULT_OK));
    EXPECT_TRUE(HasShape(copy.get(), CF_VT_VARIANT, {}));

    const Bounds bounds{{2, 0}};
    cf::unique_array accessed(CfSafeArrayCreate(CF_VT_I4, 1, bounds.data()));
    cf::array_access access(accessed.get());
    cf::unique_array accessed_copy;
    ASSERT_TRUE(ResultIs(CfSafeArrayCopy(accessed.get(), accessed_copy.put()), RESULT_OK));
    // detach gives up the wrapper's ownership, so the array is destroyed once, by this call, and
    // the result can be checked.
    EXPECT_TRUE(ResultIs(CfSafeArrayDestroy(accessed_copy.detach()), RESULT_OK)) << "a copy starts without access";
}

}  // namespace
