/*
 * Turns a caller's variant into a ValueArgument: a form and the strings it carries. The checks run
 * from the type tag to the element type, the dimensions and the storage, and the first that fails
 * fixes the form and leaves the values empty. Running out of memory throws std::bad_alloc instead.
 */
#include "module/value_argument.h"

#include <new>

#include "cf/cf_handles.hpp"

namespace VizAru {

uint16_t tag_of_copy(const CfVariant& value)
{
    cf::unique_variant copy;
    const CFRESULT copied = CfVariantCopy(copy.get(), &value);
    if (copied == RESULT_OUT_OF_MEMORY) throw std::bad_alloc();
    return copy.vt();
}

ValueArgument read_value_argument(const CfVariant& value)
{
    ValueArgument argument;
    if (value.vt == CF_VT_STRING) {
        argument.form = ValueArgument::Form::single;
        argument.values.push_back(CCfString::copy_of(value.v.str));
        return argument;
    }
    // A value that cannot be copied has an empty tag, so it ends here as wrong_type.
    if ((tag_of_copy(value) & CF_VT_ARRAY) == 0) {
        argument.form = ValueArgument::Form::wrong_type;
        return argument;
    }

    // The component's own copy of the array, or of the array that a by-reference value names.
    CfSafeArray* source = value.v.array;
    // A by-reference value holds the address of the array pointer, hence one more dereference.
    if ((value.vt & CF_VT_BYREF) != 0) source = value.v.byref != nullptr ? *static_cast<CfSafeArray**>(value.v.byref) : nullptr;
    cf::unique_array copy;
    const CFRESULT copied = CfSafeArrayCopy(source, copy.put());
    if (copied == RESULT_OUT_OF_MEMORY) throw std::bad_alloc();

    uint16_t element_type = CF_VT_EMPTY;
    // Any other copy failure shows up as an empty copy and is refused here.
    if (!copy || CF_FAILED(CfSafeArrayGetVartype(copy.get(), &element_type)) || element_type != CF_VT_STRING) {
        argument.form = ValueArgument::Form::wrong_elements;
        return argument;
    }
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    if (CF_FAILED(CfSafeArrayGetBounds(copy.get(), &dims, &bounds)) || dims != 1 || bounds == nullptr) {
        argument.form = ValueArgument::Form::not_one_dimension;
        return argument;
    }
    // Declared after the copy, so it is destroyed before the array it reads.
    cf::array_access access(copy.get());
    if (!access.accessed() || access.data() == nullptr) {
        argument.form = ValueArgument::Form::no_storage;
        return argument;
    }
    const auto* elements = static_cast<const CFSTR*>(access.data());
    argument.form = ValueArgument::Form::array;
    argument.values.reserve(bounds[0].count);
    // Storage is indexed from 0 whatever the lower bound: a count of 3 reads elements 0 to 2.
    for (uint32_t i = 0; i < bounds[0].count; ++i) argument.values.push_back(CCfString::copy_of(elements[i]));
    return argument;
}

}  // namespace VizAru
