// The result codes' one table: each code's value, name and the words a host's message says.
#include <cstring>

#include <gtest/gtest.h>

#include "cf/cf_result.h"

namespace {

TEST(CoreResultTable, EachCodeHasItsValueNameAndWords)
{
    struct Case {
        CFRESULT code;
        uint32_t value;
        const char* name;
        const char* words;
    };
    // The words do not identify a code: RESULT_FAIL and RESULT_NO_DATA both say "failed", and only
    // their names differ. RESULT_FALSE has its top bit clear, so it is not a failure although its
    // word is "no".
    const Case cases[] = {
        {RESULT_OK, 0x00000000u, "RESULT_OK", "succeeded"},
        {RESULT_FALSE, 0x00000001u, "RESULT_FALSE", "no"},
        {RESULT_FAIL, 0x80000000u, "RESULT_FAIL", "failed"},
        {RESULT_INVALID_ARG, 0x80000004u, "RESULT_INVALID_ARG", "invalid argument"},
        {RESULT_NULL_POINTER, 0x80000006u, "RESULT_NULL_POINTER", "null pointer"},
        {RESULT_NO_DATA, 0x80000007u, "RESULT_NO_DATA", "failed"},
        {RESULT_NO_INTERFACE, 0x80000009u, "RESULT_NO_INTERFACE", "no interface"},
        {RESULT_NOT_FOUND, 0x8000001Cu, "RESULT_NOT_FOUND", "not found"},
        {RESULT_OUT_OF_MEMORY, 0x8000001Du, "RESULT_OUT_OF_MEMORY", "out of memory"},
        {RESULT_CLASS_NOT_AVAILABLE, 0x80000021u, "RESULT_CLASS_NOT_AVAILABLE", "class not available"},
        {RESULT_OUTCOME_UNKNOWN, 0x80000040u, "RESULT_OUTCOME_UNKNOWN", "outcome unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // CFRESULT is signed, so RESULT_INVALID_ARG is negative; the cast gives back 0x80000004
        // for the unsigned column.
        EXPECT_EQ(static_cast<uint32_t>(c.code), c.value);
        EXPECT_STREQ(CfResultName(c.code), c.name);
        EXPECT_STREQ(CfResultWords(c.code), c.words);
    }
}

TEST(CoreResultTable, AValueOutsideTheTableIsUnknownAndFailed)
{
    // The value 2 has its top bit clear and still reads "failed", so the words of an unlisted code
    // do not follow its sign. 0x80000001 lies in a gap between two listed codes and must not
    // borrow a neighbour's name.
    for (const uint32_t value : {0x00000002u, 0x80000001u, 0x8007000Eu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        EXPECT_STREQ(CfResultName(static_cast<CFRESULT>(value)), "unknown");
        EXPECT_STREQ(CfResultWords(static_cast<CFRESULT>(value)), "failed");
    }
}

}  // namespace
