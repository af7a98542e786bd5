/*
 * Builds variants from the input bytes and records beside each one a shape that says what was
 * built. meaning and clears work from that shape alone, so the model's expectation never depends
 * on reading the variant back. make_variant and make_array call each other for arrays of variants,
 * down to a fixed depth. What a variant does not own stays in the builder's lists, and
 * by-reference variants point into those lists. Their elements must therefore keep their addresses
 * while the lists grow, and the builder must outlive the variants it hands out.
 */
#include "fuzz/support/variant_builder.h"

#include <cstring>
#include <limits>

#include "fuzz/support/counting_object.h"
#include "fuzz/support/expect.h"
#include "fuzz/support/variant_tags.h"

namespace fuzz {
namespace {

constexpr int kDeepest = 2;            // arrays of variants holding arrays of variants, no deeper
constexpr uint32_t kMostElements = 24;  // per array, so that a run stays quick

// Strings fill three of the nine places, since string arrays are the ones that can carry values
// into the store.
constexpr uint16_t kElementTypes[] = {CF_VT_STRING, CF_VT_STRING, CF_VT_STRING, CF_VT_VARIANT, CF_VT_I4,
                                      CF_VT_I8,     CF_VT_UNKNOWN, CF_VT_EMPTY, 0x000C};
// Tags that an array variant may claim for its elements, whatever the array holds.
constexpr uint16_t kClaimedTypes[] = {CF_VT_STRING, CF_VT_VARIANT, CF_VT_I4, CF_VT_I8, CF_VT_UNKNOWN, CF_VT_EMPTY};

// The extreme bounds make some indices impossible to express in 32 bits: a lower bound at the
// maximum leaves room for one element only.
int32_t lower_bound(ByteStream& in)
{
    switch (in.below(8)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 5;
    case 3: return -1;
    case 4: return std::numeric_limits<int32_t>::max();
    case 5: return std::numeric_limits<int32_t>::min();
    case 6: return -3;
    default: return static_cast<int32_t>(in.word());
    }
}

uint32_t element_count(const ArrayShape& shape)
{
    // Without this an array of no dimensions would count as one element, the value of an empty
    // product.
    if (shape.dims == 0) return 0;
    uint32_t count = 1;
    for (const CfSafeArrayBound& bound : shape.bounds) count *= bound.count;
    return count;
}

// The indices of the element at `position` in storage order (first dimension fastest), when
// every one of them fits in 32 bits.
bool indices_of(const ArrayShape& shape, uint32_t position, std::vector<int32_t>& indices)
{
    indices.clear();
    // With counts 2 and 3, lower bounds 0 and 1, and position 3, the first index is 0 + 3 % 2 = 1,
    // the position becomes 3 / 2 = 1, and the second index is 1 + 1 % 3 = 2. The position must be
    // below the element count, which also rules out dividing by a zero count.
    for (const CfSafeArrayBound& bound : shape.bounds) {
        const int64_t index = static_cast<int64_t>(bound.lower) + position % bound.count;
        // The offset is never negative, so only the upper end can be passed.
        if (index > std::numeric_limits<int32_t>::max()) return false;
        indices.push_back(static_cast<int32_t>(index));
        position /= bound.count;
    }
    return true;
}

}  // namespace

ValueMeaning meaning(const ValueShape& value)
{
    using Form = ValueMeaning::Form;
    // A null string counts as the empty text. Only the exact tag matches, so a string by reference
    // falls through and is refused.
    if (value.tag == CF_VT_STRING) return {Form::single, {value.string.value_or(Text())}};
    if (!supported_tag(value.tag) || (value.tag & CF_VT_ARRAY) == 0) return {Form::refused, {}};
    const ArrayShape& array = value.array;
    if (!array.exists || array.element_type != CF_VT_STRING) return {Form::refused, {}};
    // Arrays with no dimensions land here as well as those with two or more, so the line below can
    // rely on one bound.
    if (array.dims != 1) return {Form::not_one_dimension, {}};
    if (array.bounds[0].count == 0) return {Form::no_storage, {}};
    ValueMeaning out{Form::array, {}};
    for (const auto& text : array.strings) out.values.push_back(text.value_or(Text()));
    return out;
}

bool clears(const ValueShape& value)
{
    if (!supported_tag(value.tag)) return false;
    // An open access blocks clearing only when the variant owns the array; an array by reference
    // is left alone by the clear.
    return !(owns_array(value.tag) && value.array.exists && value.array.accessed_anywhere);
}

VariantBuilder::~VariantBuilder()
{
    // Accesses end first, because an array that is still being accessed cannot be destroyed. The
    // variants go next, while the strings, arrays and objects they point to still exist.
    for (CfSafeArray* array : open_accesses_) {
        if (CfSafeArrayUnaccessData(array) != RESULT_OK) fail("CfSafeArrayUnaccessData refused to end an open access");
    }
    for (CfVariant& variant : variants_) (void)CfVariantClear(&variant);  // an unsupported tag owns nothing
    for (CFSTR s : strings_) (void)CfDestroyString(s);
    for (CfSafeArray* array : arrays_) {
        if (array != nullptr && CfSafeArrayDestroy(array) != RESULT_OK) fail("CfSafeArrayDestroy refused an array");
    }
    for (ICfUnknown* object : objects_) {
        if (object != nullptr) object->Release();
    }
}

VariantBuilder::Built VariantBuilder::make()
{
    ValueShape shape;
    variants_.push_back(make_variant(0, shape));
    // The variant stays the builder's and is cleared by its destructor; the shape is returned as a
    // copy.
    return {&variants_.back(), shape};
}

ICfUnknown* VariantBuilder::make_object()
{
    return CountingObject::create();
}

CfVariant VariantBuilder::make_variant(int depth, ValueShape& shape)
{
    CfVariant v;
    (void)CfVariantInit(&v);
    // At the deepest level no more arrays are made: texts and flat values only (kinds 0, 6 to 11).
    uint32_t kind = in_.below(12);
    // This ends the recursion: a variant at depth 0 can hold an array of variants at depth 1,
    // whose own arrays hold depth 2, and those are flat.
    if (depth >= kDeepest && kind >= 2 && kind <= 5) kind = 0;
    switch (kind) {
    case 0:
    case 1: {
        v.vt = CF_VT_STRING;
        const TextArg text = texts_.next(in_);
        if (text.present) {
            // Detaching hands the string to the variant, so it must not also be entered in the
            // builder's list.
            v.v.str = make_string(text.units).detach();
            shape.string = text.units;
        }
        break;
    }
    case 2:
    case 3:
    case 4: {
        CfSafeArray* array = in_.chance(16) ? nullptr : make_array(depth, shape.array);
        // The tag usually names the type the array really holds and now and then claims another.
        // The shape keeps the real type, and meaning goes by that.
        const uint16_t claimed = in_.chance(40) ? kClaimedTypes[in_.below(6)]
                                                : (shape.array.exists ? shape.array.element_type : CF_VT_STRING);
        v.vt = static_cast<uint16_t>(CF_VT_ARRAY | claimed);
        v.v.array = array;
        // A tag the library does not know owns nothing there; the array stays the builder's.
        if (!supported_tag(v.vt) && array != nullptr) arrays_.push_back(array);
        break;
    }
    case 5: {
        // Nested elements may add arrays of their own while make_array runs. This entry is added
        // after they are done, so the last element below is this array.
        arrays_.push_back(in_.chance(24) ? nullptr : make_array(depth, shape.array));
        const uint16_t claimed = in_.chance(40) ? kClaimedTypes[in_.below(6)]
                                                : (shape.array.exists ? shape.array.element_type : CF_VT_STRING);
        v.vt = static_cast<uint16_t>(CF_VT_ARRAY | CF_VT_BYREF | claimed);
        if (in_.chance(16)) {
            // The array exists but the variant cannot reach it, so the shape reports none and
            // meaning refuses the value.
            shape.array.exists = false;  // no place at all
        } else {
            v.v.byref = &arrays_.back();
        }
        break;
    }
    case 6: {
        const TextArg text = texts_.next(in_);
        // The builder keeps this string and the variant only points to its place. The text is not
        // entered in the shape, since meaning refuses the tag whatever it holds.
        strings_.push_back(text.present ? make_string(text.units).detach() : nullptr);
        v.vt = CF_VT_STRING | CF_VT_BYREF;
        if (!in_.chance(16)) v.v.byref = &strings_.back();
        break;
    }
    case 7:
        if (in_.chance(128)) {
            v.vt = CF_VT_I4;
            v.v.i4 = static_cast<int32_t>(in_.word());
        } else {
            v.vt = CF_VT_I8;
            v.v.i8 = static_cast<int64_t>(in_.wide());
        }
        break;
    case 8: {
        static constexpr uint16_t kTags[] = {CF_VT_EMPTY, CF_VT_BYREF, CF_VT_BYREF | CF_VT_I4, CF_VT_BYREF | CF_VT_I8};
        v.vt = kTags[in_.below(4)];
        if (v.vt != CF_VT_EMPTY) {
            // A 64-bit cell is wide enough for either integer tag that may point to it.
            numbers_.push_back(static_cast<int64_t>(in_.wide()));
            v.v.byref = &numbers_.back();
        }
        break;
    }
    case 9:
        v.vt = in_.chance(128) ? CF_VT_UNKNOWN : CF_VT_OBJECT;
        if (!in_.chance(32)) v.v.unk = make_object();  // the variant's reference
        break;
    case 10:
        // The builder holds this reference and releases it in its destructor, unlike the case
        // above, where the variant owns it.
        objects_.push_back(in_.chance(32) ? nullptr : make_object());
        v.vt = static_cast<uint16_t>(CF_VT_BYREF | (in_.chance(128) ? CF_VT_UNKNOWN : CF_VT_OBJECT));
        v.v.byref = &objects_.back();
        break;
    default:
        // Any tag at all. One the library knows gets a null payload, which is valid for every
        // one of them; any other tag gets arbitrary bits, which nothing may read.
        v.vt = in_.unit();
        if (!supported_tag(v.vt)) v.v.i8 = static_cast<int64_t>(in_.wide());
        break;
    }
    // Set once for all kinds, after the tag is final; meaning and clears both start from it.
    shape.tag = v.vt;
    return v;
}

CfSafeArray* VariantBuilder::make_array(int depth, ArrayShape& shape)
{
    const uint16_t type = kElementTypes[in_.below(sizeof kElementTypes / sizeof kElementTypes[0])];
    const uint32_t pick = in_.below(8);
    // Pick 0 gives no dimensions, 1 to 5 give one, and 6 or 7 give two to five.
    const uint32_t dims = pick == 0 ? 0 : (pick < 6 ? 1 : 2 + in_.below(4));
    std::vector<CfSafeArrayBound> bounds;
    uint32_t elements = 1;
    for (uint32_t d = 0; d < dims; ++d) {
        uint32_t count = in_.below(5);
        // With counts 4 and 4 the product is 16; a third count of 2 would make 32, so it becomes
        // 1. After a zero count the product stays 0 and later counts are kept.
        if (count != 0 && elements * count > kMostElements) count = 1;
        elements *= count;
        bounds.push_back({count, lower_bound(in_)});
    }
    CfSafeArray* array = CfSafeArrayCreate(type, dims, dims > 0 ? bounds.data() : nullptr);
    if (array == nullptr) {
        // Creation may fail only for an element type the library does not support. The shape then
        // still says that no array exists.
        if (element_type(type)) fail("CfSafeArrayCreate refused a valid array");
        return nullptr;
    }
    if (!element_type(type)) fail("CfSafeArrayCreate made an array of an unsupported element type");
    shape.exists = true;
    shape.element_type = type;
    shape.dims = dims;
    shape.bounds = bounds;

    if (type == CF_VT_STRING) {
        fill_strings(array, shape);
    } else if (type == CF_VT_VARIANT) {
        fill_variants(array, depth, shape);
    } else if (element_count(shape) > 0) {
        void* data = nullptr;
        if (CfSafeArrayAccessData(array, &data) != RESULT_OK || data == nullptr) fail("no storage for a non-empty array");
        // Six CF_VT_I4 elements take 24 bytes, six of another type that gets here take 48.
        const std::size_t size = (type == CF_VT_I4 ? 4 : 8) * static_cast<std::size_t>(element_count(shape));
        for (std::size_t i = 0; i < size; ++i) static_cast<unsigned char*>(data)[i] = in_.byte();
        (void)CfSafeArrayUnaccessData(array);
    }
    // The access is left open on purpose, after the contents are filled in. The destructor ends
    // it, and until then the array refuses to be cleared.
    if (in_.chance(20)) {
        void* data = nullptr;
        if (CfSafeArrayAccessData(array, &data) != RESULT_OK) fail("CfSafeArrayAccessData refused an array");
        open_accesses_.push_back(array);
        shape.accessed_anywhere = true;
    }
    return array;
}

void VariantBuilder::fill_strings(CfSafeArray* array, ArrayShape& shape)
{
    const uint32_t count = element_count(shape);
    // Every slot starts as no string, and an absent text leaves it so; meaning later reads such a
    // slot as empty text.
    shape.strings.assign(count, std::nullopt);
    std::vector<int32_t> indices;
    for (uint32_t i = 0; i < count; ++i) {
        const TextArg text = texts_.next(in_);
        if (!text.present) continue;
        shape.strings[i] = text.units;
        // A position whose indices do not fit in 32 bits cannot be named to the library, so it
        // takes the direct path below.
        if (in_.chance(64) && indices_of(shape, i, indices)) {
            // Through the library: the array stores its own copy of the string.
            cf::unique_variant element;
            element->vt = CF_VT_STRING;
            element->v.str = make_string(text.units).detach();
            if (CfSafeArrayPutElement(array, indices.data(), element.get()) != RESULT_OK) {
                fail("CfSafeArrayPutElement refused a string within bounds");
            }
            continue;
        }
        void* data = nullptr;
        if (CfSafeArrayAccessData(array, &data) != RESULT_OK || data == nullptr) fail("no storage for a non-empty array");
        // Writing the slot directly gives the string itself to the array, with no copy made.
        static_cast<CFSTR*>(data)[i] = make_string(text.units).detach();
        (void)CfSafeArrayUnaccessData(array);
    }
}

void VariantBuilder::fill_variants(CfSafeArray* array, int depth, ArrayShape& shape)
{
    const uint32_t count = element_count(shape);
    // An empty array may have no storage, so it must leave before the check that demands some.
    if (count == 0) return;
    void* data = nullptr;
    if (CfSafeArrayAccessData(array, &data) != RESULT_OK || data == nullptr) fail("no storage for a non-empty array");
    auto* elements = static_cast<CfVariant*>(data);
    for (uint32_t i = 0; i < count; ++i) {
        ValueShape inner;
        elements[i] = make_variant(depth + 1, inner);  // the array owns what the element owns
        // An open access in an array that an element owns also blocks clearing the outer array, so
        // the mark moves up one level at a time. An array by reference does not count, as the
        // element does not own it.
        if (owns_array(inner.tag) && inner.array.exists && inner.array.accessed_anywhere) shape.accessed_anywhere = true;
    }
    (void)CfSafeArrayUnaccessData(array);
}

}  // namespace fuzz
