// Variants: every tag through Init, Clear, Copy and ChangeType; ownership of strings, arrays
// and interface references; by-reference variants owning nothing.
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "checks.h"
#include "counting_object.h"
#include "live_objects.h"

namespace {

using namespace core_tests;
using CoreVariant = CoreTest;

// Holds 99, 100 and 101 at the indexes -1, 0 and 1, so a negative lower bound is covered too. The
// caller owns the array.
CfSafeArray* numbers_array()
{
    const CfSafeArrayBound bound{3, -1};
    CfSafeArray* a = CfSafeArrayCreate(CF_VT_I4, 1, &bound);
    for (int32_t i = -1; i <= 1; ++i) {
        const CfVariant value = int32_variant(100 + i);
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so
        // compiles only in functions returning void.
        EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a, &i, &value), RESULT_OK));
    }
    return a;
}

// An array of variants: a string, an array of numbers, an integer.
CfSafeArray* nested_array()
{
    const CfSafeArrayBound bound{3, 0};
    CfSafeArray* a = CfSafeArrayCreate(CF_VT_VARIANT, 1, &bound);
    // `text` and `numbers` let go of their contents when this function returns, so the elements of
    // the array have to be copies of its own.
    cf::unique_variant text;
    *text.get() = string_variant(CfCreateString(u"inner"));
    cf::unique_variant numbers;
    *numbers.get() = array_variant(numbers_array());
    const CfVariant count = int64_variant(-9);
    const CfVariant* values[] = {text.get(), numbers.get(), &count};
    for (int32_t i = 0; i < 3; ++i) EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a, &i, values[i]), RESULT_OK));
    return a;
}

// The first index runs from 1 to 2 and the second is only -4, which makes two elements. One is
// filled and the other stays as the array was created. The caller owns the result.
CfSafeArray* strings_array()
{
    const CfSafeArrayBound bounds[] = {{2, 1}, {1, -4}};
    CfSafeArray* a = CfSafeArrayCreate(CF_VT_STRING, 2, bounds);
    // An integer goes into an array of strings, so the put succeeds only if it accepts a value of
    // another type than the element's.
    const CfVariant one = int32_variant(1);
    const int32_t first[] = {1, -4};
    EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a, first, &one), RESULT_OK));
    return a;
}

// Only index 1 is set, to a value that does not fit 32 bits, so a copy that narrows the elements
// would show.
CfSafeArray* wide_numbers_array()
{
    const CfSafeArrayBound bound{2, 0};
    CfSafeArray* a = CfSafeArrayCreate(CF_VT_I8, 1, &bound);
    const CfVariant big = int64_variant(std::numeric_limits<int64_t>::max());
    const int32_t index = 1;
    EXPECT_TRUE(ResultIs(CfSafeArrayPutElement(a, &index, &big), RESULT_OK));
    return a;
}

// How many arrays a variant owns, nested ones included.
uint32_t arrays_owned(const CfVariant& v);

// Counts `a` itself and then, by way of arrays_owned, the arrays inside its elements. For
// nested_array the result is 2: the outer array and the numbers.
uint32_t arrays_in(CfSafeArray* a)
{
    uint16_t vt = 0;
    (void)CfSafeArrayGetVartype(a, &vt);
    uint32_t count = 1;
    if (vt != CF_VT_VARIANT) return count;
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    (void)CfSafeArrayGetBounds(a, &dims, &bounds);
    // The access has to last as long as `items` is read, and it ends on return. An array still
    // being accessed cannot be destroyed.
    cf::array_access access(a);
    const auto* items = static_cast<const CfVariant*>(access.data());
    // Only the first dimension is counted, so an array of variants passed here must have at most
    // one. Without dimensions `bounds` is not read at all.
    const uint32_t elements = dims == 0 ? 0 : bounds[0].count;
    for (uint32_t i = 0; i < elements; ++i) count += arrays_owned(items[i]);
    return count;
}

uint32_t arrays_owned(const CfVariant& v)
{
    // The array flag must be set and the by-reference flag clear: an array reached by reference
    // belongs to someone else and would be counted twice.
    const bool owns = (v.vt & (CF_VT_ARRAY | CF_VT_BYREF)) == CF_VT_ARRAY && v.v.array != nullptr;
    return owns ? arrays_in(v.v.array) : 0;
}

// The fill makes every byte nonzero first, so the comparison of the whole struct also catches a
// reserved word that was left alone.
TEST_F(CoreVariant, InitZeroesTagReservedWordsAndValue)
{
    CfVariant v;
    std::memset(&v, 0xAB, sizeof v);
    ASSERT_TRUE(ResultIs(CfVariantInit(&v), RESULT_OK));
    const CfVariant zero{};
    EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0);
}

// Copy gives equal content owned separately; clearing the copy leaves the source as it was.
TEST_F(CoreVariant, CopyAndClearEveryOwningTag)
{
    struct Case {
        const char* name;
        // A factory rather than a value: the content is created inside the loop, after the string
        // counter has been read, and each case hands over a fresh variant to own.
        std::function<CfVariant()> make;
    };
    const Case cases[] = {
        {"empty", [] { return CfVariant{}; }},
        {"32-bit integer", [] { return int32_variant(-42); }},
        {"64-bit integer", [] { return int64_variant(std::numeric_limits<int64_t>::min()); }},
        {"string", [] { return string_variant(CfCreateString(u"text")); }},
        {"string with inner zero",
         [] {
             CFSTR s = nullptr;
             (void)CfCreateCFSTRfromWCHAR(u"a\0b", 3, &s);
             return string_variant(s);
         }},
        {"null string", [] { return string_variant(nullptr); }},
        {"array of 32-bit integers", [] { return array_variant(numbers_array()); }},
        {"array of 64-bit integers", [] { return array_variant(wide_numbers_array()); }},
        {"array of strings", [] { return array_variant(strings_array()); }},
        {"array of variants holding an array", [] { return array_variant(nested_array()); }},
        {"array without dimensions", [] { return array_variant(CfSafeArrayCreate(CF_VT_STRING, 0, nullptr)); }},
        {"null array",
         [] {
             CfVariant v{};
             v.vt = CF_VT_ARRAY | CF_VT_I4;
             return v;
         }},
        {"null interface",
         [] {
             CfVariant v{};
             v.vt = CF_VT_UNKNOWN;
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the source exists, so the last check of the case covers the source's string
        // as well. The array counter is read after it and therefore includes the source's own
        // arrays.
        const uint32_t strings_before = CfDebugLiveStrings();
        cf::unique_variant source;
        *source.get() = c.make();
        // The plain description is compared with the copy, which may hold other pointers. The
        // identity one is compared only with the source itself, before and after.
        const std::string content = describe(*source.get());
        const std::string identity = describe(*source.get(), Detail::identity);
        const uint32_t arrays_before = CfDebugLiveArrays();

        cf::unique_variant copy;
        ASSERT_TRUE(ResultIs(CfVariantCopy(copy.get(), source.get()), RESULT_OK));
        EXPECT_EQ(describe(*copy.get()), content);
        // For the nested case arrays_owned is 2, so the counter must rise by 2; sharing the inner
        // array would raise it by 1 only.
        EXPECT_EQ(CfDebugLiveArrays(), arrays_before + arrays_owned(*source.get())) << "arrays are copied deeply";
        // A string copy may share the handle or be a new string. If shared, the count is 2,
        // otherwise the source keeps 1; both are accepted. A null string has no count to ask for.
        if (source->vt == CF_VT_STRING && source->v.str != nullptr) {
            EXPECT_EQ(CfStringRefCount(source->v.str), copy->v.str == source->v.str ? 2u : 1u);
        }

        // The copy goes first while the source is still alive, which shows that clearing gives up
        // the copy's share and nothing of the source's.
        ASSERT_TRUE(ResultIs(CfVariantClear(copy.get()), RESULT_OK));
        EXPECT_TRUE(IsEmptyVariant(*copy.get()));
        EXPECT_EQ(describe(*source.get(), Detail::identity), identity) << "the source is untouched";
        EXPECT_EQ(CfDebugLiveArrays(), arrays_before);

        ASSERT_TRUE(ResultIs(CfVariantClear(source.get()), RESULT_OK));
        EXPECT_TRUE(IsEmptyVariant(*source.get()));
        EXPECT_EQ(CfDebugLiveStrings(), strings_before) << "clear destroys the string it owns";
    }
}

// Follows the count through the life of two variants: 1 at the start, 2 after the copy, 1 after
// the first clear and 0 after the second.
TEST_F(CoreVariant, InterfaceVariantsHoldOneReference)
{
    for (const uint16_t tag : {uint16_t{CF_VT_UNKNOWN}, uint16_t{CF_VT_OBJECT}}) {
        SCOPED_TRACE(tag);
        CountingObject object;
        // Plain structs instead of cf::unique_variant, so that a release happens only at the
        // explicit clears and can be counted after each one.
        CfVariant held{};
        held.vt = tag;
        held.v.unk = object.unknown();  // the variant takes over the creator's reference
        CfVariant copy{};

        ASSERT_TRUE(ResultIs(CfVariantCopy(&copy, &held), RESULT_OK));
        EXPECT_EQ(copy.vt, tag);
        EXPECT_EQ(copy.v.unk, object.unknown());
        EXPECT_EQ(object.add_refs, 1u);
        EXPECT_EQ(object.references, 2u);

        ASSERT_TRUE(ResultIs(CfVariantClear(&copy), RESULT_OK));
        EXPECT_EQ(object.releases, 1u);
        ASSERT_TRUE(ResultIs(CfVariantClear(&held), RESULT_OK));
        EXPECT_EQ(object.releases, 2u);
        EXPECT_EQ(object.references, 0u);
        EXPECT_EQ(object.add_refs, 1u);
        // Copying takes its reference by AddRef alone and asks the object for no other interface.
        EXPECT_EQ(object.queries, 0u);
    }
}

// With the by-reference flag set, a tag matches none of the owning forms that copy and clear test
// for. The address is carried over as it is and what lies behind it is neither shared nor
// released.
TEST_F(CoreVariant, ByReferenceOwnsNothing)
{
    int32_t number = 5;
    int64_t wide = 6;
    cf::unique_string text(CfCreateString(u"referenced"));
    // The variant is given the address of a variable holding the handle, not the handle itself, so
    // these variables have to outlive the loop.
    CFSTR text_handle = text.get();
    // An array without dimensions is enough here, since only the number of live arrays is looked
    // at.
    cf::unique_array array(CfSafeArrayCreate(CF_VT_I4, 0, nullptr));
    CfSafeArray* array_handle = array.get();
    CountingObject object;
    void* object_address = object.unknown();
    cf::unique_array variants(CfSafeArrayCreate(CF_VT_VARIANT, 0, nullptr));
    CfSafeArray* variants_handle = variants.get();

    struct Case {
        const char* name;
        uint16_t type;
        void* address;
    };
    // The null address must copy and clear like the others, which works because neither operation
    // follows the address.
    const Case cases[] = {
        {"empty", CF_VT_EMPTY, nullptr},
        {"32-bit integer", CF_VT_I4, &number},
        {"64-bit integer", CF_VT_I8, &wide},
        {"string", CF_VT_STRING, &text_handle},
        {"null address", CF_VT_STRING, nullptr},
        {"interface", CF_VT_UNKNOWN, &object_address},
        {"object", CF_VT_OBJECT, &object_address},
        {"array", CF_VT_ARRAY | CF_VT_I4, &array_handle},
        {"array of variants", CF_VT_ARRAY | CF_VT_VARIANT, &variants_handle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t strings_before = CfDebugLiveStrings();
        const uint32_t arrays_before = CfDebugLiveArrays();
        CfVariant reference = by_reference(c.type, c.address);
        CfVariant copy{};
        ASSERT_TRUE(ResultIs(CfVariantCopy(&copy, &reference), RESULT_OK));
        EXPECT_EQ(copy.vt, reference.vt);
        EXPECT_EQ(copy.v.byref, c.address);
        ASSERT_TRUE(ResultIs(CfVariantClear(&copy), RESULT_OK));
        ASSERT_TRUE(ResultIs(CfVariantClear(&reference), RESULT_OK));
        EXPECT_TRUE(IsEmptyVariant(reference));
        EXPECT_EQ(CfDebugLiveStrings(), strings_before);
        EXPECT_EQ(CfDebugLiveArrays(), arrays_before);
    }
    // Asked after the last case, so one extra or missing release in any of them would show here.
    EXPECT_EQ(CfStringRefCount(text.get()), 1u);
    EXPECT_TRUE(HoldsText(text.get(), u"referenced"));
    EXPECT_EQ(object.add_refs + object.releases, 0u);
}

// Copying onto itself returns before anything is built or cleared. Without that early return an
// array would be replaced by a new one at another address, and the interface would see one AddRef
// and one Release.
TEST_F(CoreVariant, CopyOntoItselfChangesNothing)
{
    CountingObject object;
    struct Case {
        const char* name;
        std::function<CfVariant()> make;
    };
    const Case cases[] = {
        {"string", [] { return string_variant(CfCreateString(u"self")); }},
        {"array", [] { return array_variant(nested_array()); }},
        {"interface",
         [&object] {
             CfVariant v{};
             v.vt = CF_VT_OBJECT;
             v.v.unk = object.unknown();
             // The variant's reference is added by hand, beside the creator's, so that add_refs
             // stays 0 and any AddRef made by the copy stands out.
             object.references++;
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears at the end of each iteration; for the interface case this is the single release
        // that is checked after the loop.
        cf::unique_variant v;
        *v.get() = c.make();
        const std::string before = describe(*v.get(), Detail::identity);
        const uint32_t strings_before = CfDebugLiveStrings();
        const uint32_t arrays_before = CfDebugLiveArrays();
        ASSERT_TRUE(ResultIs(CfVariantCopy(v.get(), v.get()), RESULT_OK));
        EXPECT_EQ(describe(*v.get(), Detail::identity), before);
        EXPECT_EQ(CfDebugLiveStrings(), strings_before);
        EXPECT_EQ(CfDebugLiveArrays(), arrays_before);
    }
    EXPECT_EQ(object.add_refs, 0u);
    EXPECT_EQ(object.releases, 1u) << "only the final clear";
}

TEST_F(CoreVariant, CopyReleasesWhatTheTargetHeld)
{
    CountingObject object;
    // Read before the old string is created, so an equal count after the copy means that the
    // string was destroyed.
    const uint32_t strings_before = CfDebugLiveStrings();
    CfVariant target = string_variant(CfCreateString(u"old"));
    const CfVariant number = int32_variant(3);
    ASSERT_TRUE(ResultIs(CfVariantCopy(&target, &number), RESULT_OK));
    EXPECT_EQ(CfDebugLiveStrings(), strings_before);
    EXPECT_EQ(target.vt, CF_VT_I4);
    EXPECT_EQ(target.v.i4, 3);

    // The target holds an integer at this point and owns nothing, so tag and value can be
    // overwritten without a clear. It now holds the object's first reference.
    target.vt = CF_VT_UNKNOWN;
    target.v.unk = object.unknown();
    // The target ends as an integer again, which is why the test needs no final clear.
    ASSERT_TRUE(ResultIs(CfVariantCopy(&target, &number), RESULT_OK));
    EXPECT_EQ(object.releases, 1u);
}

// The source sits inside the array that the target owns: the copy must exist before the
// target lets go of the array.
TEST_F(CoreVariant, CopyFromInsideTheTarget)
{
    CfVariant target = array_variant(nested_array());
    CfVariant* elements = nullptr;
    {
        // The access ends with this block and has to: while it lasts the array refuses to be
        // destroyed, and the copy below would fail. The pointer stays usable as long as the array
        // itself exists.
        cf::array_access access(target.v.array);
        elements = static_cast<CfVariant*>(access.data());
    }
    // Described now because the copy destroys the array that `elements` points into; afterwards
    // the pointer must not be used.
    const std::string expected = describe(elements[1]);
    // The target owns 2 arrays here. The copy of the inner one makes 3, and clearing the target
    // removes 2, so 1 is left.
    const uint32_t arrays_before = CfDebugLiveArrays();
    ASSERT_TRUE(ResultIs(CfVariantCopy(&target, &elements[1]), RESULT_OK));
    EXPECT_EQ(describe(target), expected);
    EXPECT_EQ(CfDebugLiveArrays(), arrays_before - 1) << "the old pair went, the copy of the inner one came";
    ASSERT_TRUE(ResultIs(CfVariantClear(&target), RESULT_OK));

    // The clear above left the target empty, so plain assignment loses nothing.
    target = array_variant(nested_array());
    {
        cf::array_access access(target.v.array);
        elements = static_cast<CfVariant*>(access.data());
    }
    ASSERT_TRUE(ResultIs(CfVariantChangeType(&target, &elements[0], 0, CF_VT_STRING), RESULT_OK));
    // The text survives because the conversion took its own share of the string before the array
    // holding it was cleared.
    EXPECT_TRUE(HoldsText(target.v.str, u"inner"));
    ASSERT_TRUE(ResultIs(CfVariantClear(&target), RESULT_OK));
}

// Destroying an array fails while it is being accessed. Clear then returns before it empties the
// variant, and copy and change of type, which both clear their target last, hand that error on.
TEST_F(CoreVariant, AnArrayBeingAccessedStaysWithItsVariant)
{
    CfVariant held = array_variant(numbers_array());
    const std::string before = describe(held, Detail::identity);
    const CfVariant text = string_variant(CfCreateString(u"new"));
    // Counts `text` already, so a result that was built and not released after the refusal would
    // raise it.
    const uint32_t strings_before = CfDebugLiveStrings();
    {
        cf::array_access access(held.v.array);
        ASSERT_TRUE(access.accessed());
        EXPECT_TRUE(ResultIs(CfVariantClear(&held), RESULT_INVALID_ARG));
        EXPECT_TRUE(ResultIs(CfVariantCopy(&held, &text), RESULT_INVALID_ARG));
        EXPECT_TRUE(ResultIs(CfVariantChangeType(&held, &text, 0, CF_VT_STRING), RESULT_INVALID_ARG));
        EXPECT_EQ(CfStringRefCount(text.v.str), 1u) << "the built copy was given back";
        EXPECT_EQ(CfDebugLiveStrings(), strings_before);
    }
    // The same array is still in place once the access has ended, and now the clear goes through.
    EXPECT_EQ(describe(held, Detail::identity), before);
    EXPECT_TRUE(ResultIs(CfVariantClear(&held), RESULT_OK));
    // `text` is const and clear needs a variant it can write to. This bitwise copy takes over the
    // one reference, so `text` itself must not be cleared as well.
    CfVariant owned_text = text;
    EXPECT_TRUE(ResultIs(CfVariantClear(&owned_text), RESULT_OK));
}

TEST_F(CoreVariant, ChangeTypeToString)
{
    cf::unique_string referenced(CfCreateString(u"by reference"));
    // The by-reference case needs the address of a CFSTR variable, since the conversion reads the
    // handle through it. The lambda captures the variable by reference, so it must outlive the
    // loop.
    CFSTR handle = referenced.get();
    struct Case {
        const char* name;
        std::function<CfVariant()> make;
        std::u16string expected;
    };
    // The limits cover the sign and the longest text, the 20 characters of the lowest 64-bit
    // value. A null string converts without error and counts as the empty text.
    const Case cases[] = {
        {"string", [] { return string_variant(CfCreateString(u"text")); }, u"text"},
        {"null string", [] { return string_variant(nullptr); }, u""},
        {"zero", [] { return int32_variant(0); }, u"0"},
        {"negative", [] { return int32_variant(-1); }, u"-1"},
        {"32-bit lowest", [] { return int32_variant(std::numeric_limits<int32_t>::min()); }, u"-2147483648"},
        {"32-bit highest", [] { return int32_variant(std::numeric_limits<int32_t>::max()); }, u"2147483647"},
        {"64-bit lowest", [] { return int64_variant(std::numeric_limits<int64_t>::min()); }, u"-9223372036854775808"},
        {"64-bit highest", [] { return int64_variant(std::numeric_limits<int64_t>::max()); }, u"9223372036854775807"},
        {"string by reference", [&handle] { return by_reference(CF_VT_STRING, &handle); }, u"by reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cf::unique_variant source;
        *source.get() = c.make();
        const std::string before = describe(*source.get(), Detail::identity);
        // Starts with a value of another type, so a conversion that leaves the target alone cannot
        // pass.
        cf::unique_variant target;
        *target.get() = int32_variant(11);
        ASSERT_TRUE(ResultIs(CfVariantChangeType(target.get(), source.get(), 0, CF_VT_STRING), RESULT_OK));
        EXPECT_EQ(target.vt(), CF_VT_STRING);
        EXPECT_TRUE(HoldsText(target->v.str, c.expected));
        // The target is cleared before the source is described again: had they shared one
        // reference, the source's string would be gone by then.
        ASSERT_TRUE(ResultIs(CfVariantClear(target.get()), RESULT_OK));
        EXPECT_EQ(describe(*source.get(), Detail::identity), before) << "the source is untouched";

        // The same conversion in place.
        ASSERT_TRUE(ResultIs(CfVariantChangeType(source.get(), source.get(), 0, CF_VT_STRING), RESULT_OK));
        // Here target and source are one variant. The text is taken before the old content is
        // cleared, so the string case does not lose its only reference midway.
        EXPECT_EQ(source.vt(), CF_VT_STRING);
        EXPECT_TRUE(HoldsText(source->v.str, c.expected));
    }
    // In place, the reference was replaced by a string of the variant's own. Every share taken
    // during the conversions has been given back, which leaves the owner's.
    EXPECT_EQ(CfStringRefCount(referenced.get()), 1u) << "the referenced string is not owned by the variant";
}

TEST_F(CoreVariant, ChangeTypeRefusesWhatItCannotConvert)
{
    int32_t number = 1;
    CountingObject object;
    struct Case {
        const char* name;
        // Held by value and never cleared: none of the sources owns a string or an array, and the
        // object's reference count must not move.
        CfVariant source;
        uint16_t type;
    };
    CfVariant interface_source{};
    interface_source.vt = CF_VT_UNKNOWN;
    interface_source.v.unk = object.unknown();
    CfVariant odd{};
    odd.vt = 0x0007;
    // The first three cases fail on the requested type before the source is looked at; the others
    // ask for a string and fail on the source's tag or, for the null string reference, on its
    // address.
    const Case cases[] = {
        {"to a 32-bit integer", int32_variant(1), CF_VT_I4},
        {"to a 64-bit integer", int32_variant(1), CF_VT_I8},
        {"to an array of strings", int32_variant(1), CF_VT_ARRAY | CF_VT_STRING},
        {"from empty", CfVariant{}, CF_VT_STRING},
        {"from an interface", interface_source, CF_VT_STRING},
        {"from an integer by reference", by_reference(CF_VT_I4, &number), CF_VT_STRING},
        {"from a null string reference", by_reference(CF_VT_STRING, nullptr), CF_VT_STRING},
        {"from an unsupported tag", odd, CF_VT_STRING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CfVariant target = int32_variant(77);
        // The target is touched only after a conversion has succeeded, so 77 is still there after
        // each refusal.
        EXPECT_TRUE(ResultIs(CfVariantChangeType(&target, &c.source, 0, c.type), RESULT_INVALID_ARG));
        EXPECT_EQ(describe(target), describe(int32_variant(77)));
    }
    EXPECT_EQ(object.add_refs + object.releases, 0u);
}

TEST_F(CoreVariant, UnsupportedTagsAreRefusedAndLeftAlone)
{
    // None of these passes the tag check, which strips the by-reference flag and then looks at the
    // element type if the array flag is set, or else at the plain tag.
    const uint16_t tags[] = {0x0030, 0x0007, 0x2019, 0x6000, 0x2000, 0x4030, 0x2035, 0x0FFF, 0x8003, 0x1003, 0x6019};
    for (const uint16_t tag : tags) {
        SCOPED_TRACE(tag);
        CfVariant odd{};
        odd.vt = tag;
        // A nonzero reserved word and value make any write visible, even one that would only empty
        // the variant.
        odd.reserved[1] = 5;
        odd.v.i8 = 0x1122334455667788;
        const CfVariant original = odd;

        EXPECT_TRUE(ResultIs(CfVariantClear(&odd), RESULT_INVALID_ARG));
        EXPECT_EQ(std::memcmp(&odd, &original, sizeof odd), 0);

        CfVariant target = int32_variant(77);
        // A bad source tag is refused before anything is copied, so the target is not cleared
        // either.
        EXPECT_TRUE(ResultIs(CfVariantCopy(&target, &odd), RESULT_INVALID_ARG));
        EXPECT_EQ(describe(target), describe(int32_variant(77)));

        const uint32_t strings_before = CfDebugLiveStrings();
        cf::unique_variant text;
        *text.get() = string_variant(CfCreateString(u"into odd"));
        // Now the bad tag is on the target, which is noticed only when it is to be cleared. By
        // then the string copy exists and has to be released again.
        EXPECT_TRUE(ResultIs(CfVariantCopy(&odd, text.get()), RESULT_INVALID_ARG));
        EXPECT_EQ(std::memcmp(&odd, &original, sizeof odd), 0);
        EXPECT_EQ(CfStringRefCount(text->v.str), 1u);
        // The one additional string is the one `text` still holds; a copy left behind would make
        // it two, or a second reference in the count above.
        EXPECT_EQ(CfDebugLiveStrings(), strings_before + 1);
    }
}

}  // namespace
