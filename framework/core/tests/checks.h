// Checkers and descriptions shared by the core tests. A description names content only
// (equal text, equal elements), unless `identity` is asked for: then it also names handles,
// addresses and reference counts, so that "nothing changed" can be told apart from "replaced
// by an equal copy".
#ifndef CF_CORE_TESTS_CHECKS_H
#define CF_CORE_TESTS_CHECKS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cf/cf_core.h"
#include "cf/cf_handles.hpp"
#include "framework/cxx/text_of.h"

namespace core_tests {

enum class Detail { content, identity };

using cf::text_of;
std::string printable(std::u16string_view text);
std::string describe(CFSTR s, Detail detail = Detail::content);
std::string describe(const CfVariant& v, Detail detail = Detail::content);
std::string describe(CfSafeArray* a, Detail detail = Detail::content);

::testing::AssertionResult ResultIs(CFRESULT actual, CFRESULT expected);
// A null handle holds the empty text.
::testing::AssertionResult HoldsText(CFSTR s, std::u16string_view expected);
// Tag and value words all zero.
::testing::AssertionResult IsEmptyVariant(const CfVariant& v);

CfVariant int32_variant(int32_t value);
CfVariant int64_variant(int64_t value);
// The variant adopts `s`.
CfVariant string_variant(CFSTR s);
CfVariant array_variant(CfSafeArray* a);
CfVariant by_reference(uint16_t type, void* address);

}  // namespace core_tests

#endif  // CF_CORE_TESTS_CHECKS_H
