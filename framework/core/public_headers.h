// The public headers as the core library and its tests include them. Two of our warnings fire
// inside them (C casts in cf_result.h, which is also C; interfaces whose destructor is
// deliberately not virtual), so they are silenced for these lines only, not for our own code.
#ifndef CF_CORE_PUBLIC_HEADERS_H
#define CF_CORE_PUBLIC_HEADERS_H

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"
#include "cf/cf_interfaces.h"
#pragma GCC diagnostic pop

namespace cf::core {

// CF_FAILED is a C cast; C++ code tests the top bit through this instead.
constexpr bool failed(CFRESULT result) noexcept
{
    return result < 0;
}

}  // namespace cf::core

#endif  // CF_CORE_PUBLIC_HEADERS_H
