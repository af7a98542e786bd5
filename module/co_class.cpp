/*
 * Records an object's class identifier and its own copy of the creation string.
 */
#include "module/co_class.h"

#include <new>

namespace cf {

void CCfCoClass::set_identity(const CfGuid& classId, CFSTR creationString)
{
    // Stays set even when the copy below throws.
    class_id_ = classId;
    if (creationString != nullptr) {
        creation_string_.reset(CfCopyString(creationString));
        if (!creation_string_) throw std::bad_alloc();
    }
}

}  // namespace cf
