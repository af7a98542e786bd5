// Value variants drawn from the input for the operations that take one: every tag and flag,
// null handles, safe arrays of every element type with any dimension count, bounds and lower
// bounds, arrays of variants holding more of the same, arrays left open for access, and
// by-reference payloads. Each variant comes with its shape, which is all the model reads.
#ifndef USERPROFILE_FUZZ_VARIANT_BUILDER_H
#define USERPROFILE_FUZZ_VARIANT_BUILDER_H

#include <deque>
#include <optional>
#include <vector>

#include "fuzz/support/byte_stream.h"
#include "fuzz/support/profile_model.h"
#include "fuzz/support/text_source.h"

namespace fuzz {

struct ArrayShape {
    bool exists = false;  // false: a null array pointer, or an array that could not be made
    uint16_t element_type = CF_VT_EMPTY;
    uint32_t dims = 0;
    std::vector<CfSafeArrayBound> bounds;
    std::vector<std::optional<Text>> strings;  // element type 0x32, in storage order; nullopt: null element
    bool accessed_anywhere = false;            // an access is open on it or on an array its variants own
};

struct ValueShape {
    uint16_t tag = CF_VT_EMPTY;
    std::optional<Text> string;  // tag 0x32: the text of the handle, nullopt for a null handle
    ArrayShape array;            // a tag with 0x2000: the array it holds or its payload points at
};

// What Add, Update and Remove take from a value of this shape.
ValueMeaning meaning(const ValueShape& value);
// Whether CfVariantClear can release a variant of this shape.
bool clears(const ValueShape& value);

class VariantBuilder {
public:
    VariantBuilder(ByteStream& in, TextSource& texts) : in_(in), texts_(texts) {}
    VariantBuilder(const VariantBuilder&) = delete;
    VariantBuilder& operator=(const VariantBuilder&) = delete;
    // Ends the open accesses first, so that every variant and array can go.
    ~VariantBuilder();

    struct Built {
        CfVariant* variant;  // owned by the builder until it is destroyed
        ValueShape shape;
    };
    Built make();

private:
    CfVariant make_variant(int depth, ValueShape& shape);
    CfSafeArray* make_array(int depth, ArrayShape& shape);
    void fill_strings(CfSafeArray* array, ArrayShape& shape);
    void fill_variants(CfSafeArray* array, int depth, ArrayShape& shape);
    ICfUnknown* make_object();

    ByteStream& in_;
    TextSource& texts_;
    // Stable places that by-reference payloads point at, and everything the builder owns.
    std::deque<CfVariant> variants_;
    std::deque<CFSTR> strings_;
    std::deque<CfSafeArray*> arrays_;
    std::deque<int64_t> numbers_;
    std::deque<ICfUnknown*> objects_;
    std::vector<CfSafeArray*> open_accesses_;
};

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_VARIANT_BUILDER_H
