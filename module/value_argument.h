// How values cross the interface: one string (tag 0x32), or a one-dimensional safe array of
// strings, with or without the by-reference flag, read from the component's own copy.
#ifndef USERPROFILE_VALUE_ARGUMENT_H
#define USERPROFILE_VALUE_ARGUMENT_H

#include <vector>

#include "framework/cxx/cf_string.h"

namespace VizAru {

struct ValueArgument {
    enum class Form {
        single,           // one value
        array,            // the elements of a one-dimensional array, in storage order
        wrong_type,       // neither a string nor an array
        wrong_elements,   // an array whose elements are not strings
        not_one_dimension,  // an array without bounds or with other than one dimension
        no_storage,       // an array whose storage could not be reached
    };
    Form form = Form::wrong_type;
    std::vector<CCfString> values;

    // Refused with "Wrong value type, ..." (the other forms are accepted, perhaps with no value).
    bool refused() const noexcept { return form == Form::wrong_type || form == Form::wrong_elements; }
};

// The type tag of a copy of the value (an empty tag when it cannot be copied).
uint16_t tag_of_copy(const CfVariant& value);

ValueArgument read_value_argument(const CfVariant& value);


}  // namespace VizAru

#endif  // USERPROFILE_VALUE_ARGUMENT_H
