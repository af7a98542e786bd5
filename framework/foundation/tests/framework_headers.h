// The public headers as the foundation tests and their plug-in modules include them, with the
// two warnings that fire inside them (C casts; deliberately non-virtual interface destructors)
// silenced for these lines only.
#ifndef CF_FOUNDATION_TESTS_FRAMEWORK_HEADERS_H
#define CF_FOUNDATION_TESTS_FRAMEWORK_HEADERS_H

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#include "cf/cf_core.h"
#include "cf/cf_foundation.h"
#include "cf/cf_guid.h"
#include "cf/cf_interfaces.h"
#include "cf/cf_trace.h"
#pragma GCC diagnostic pop

#endif  // CF_FOUNDATION_TESTS_FRAMEWORK_HEADERS_H
