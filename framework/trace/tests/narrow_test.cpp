// trace_string_wide_to_narrow: UTF-16 in, malloc'd UTF-8 out.
#include <gtest/gtest.h>

#include <string>

#include "cf/cf_trace.h"

namespace cf::trace::test {
namespace {

::testing::AssertionResult narrows_to(const std::u16string& wide, const std::string& expected)
{
    // The text goes over as a zero-terminated pointer, so a case with a zero unit inside would be
    // compared only up to that unit.
    char* narrow = trace_string_wide_to_narrow(wide.c_str());
    if (narrow == nullptr) return ::testing::AssertionFailure() << "null result";
    // Copied before the release, so that both the comparison and the failure text can use the
    // bytes after the malloc'd result is gone.
    const std::string got(narrow);
    trace_free(narrow);
    if (got == expected) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "bytes";
    // The mask undoes sign extension: where char is signed, the byte 0xC3 would otherwise print as
    // ffffffc3.
    for (const char c : got) failure << ' ' << std::hex << (static_cast<unsigned>(c) & 0xFF);
    failure << ", expected";
    for (const char c : expected) failure << ' ' << std::hex << (static_cast<unsigned>(c) & 0xFF);
    return failure;
}

TEST(CftraceNarrow, EncodesUtf16AsUtf8)
{
    struct Case {
        const char* name;
        std::u16string wide;
        std::string narrow;
    };
    // The cases sit on both sides of each change in encoded length: 0x7F and 0x80, 0x7FF and
    // 0x800, 0xFFFF and the first pair. A surrogate without its partner becomes U+FFFD, bytes EF
    // BF BD; in "two highs then a low" the first high stands alone and the second pairs up.
    const Case cases[] = {
        {"empty", u"", ""},
        {"ascii", u"CUserProfile::Read", "CUserProfile::Read"},
        {"last one-byte", {0x007F}, "\x7F"},
        {"first two-byte", {0x0080}, "\xC2\x80"},
        {"umlaut", u"\u00FC", "\xC3\xBC"},
        {"last two-byte", {0x07FF}, "\xDF\xBF"},
        {"first three-byte", {0x0800}, "\xE0\xA0\x80"},
        {"euro", u"\u20AC", "\xE2\x82\xAC"},
        {"last below surrogates", {0xD7FF}, "\xED\x9F\xBF"},
        {"first above surrogates", {0xE000}, "\xEE\x80\x80"},
        {"last three-byte", {0xFFFF}, "\xEF\xBF\xBF"},
        {"first pair", {0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        {"emoji pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"last pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {"lone high inside", {u'a', 0xD800, u'b'}, "a\xEF\xBF\xBD" "b"},
        {"lone high at the end", {u'a', 0xDBFF}, "a\xEF\xBF\xBD"},
        {"lone low", {u'a', 0xDC00, u'b'}, "a\xEF\xBF\xBD" "b"},
        {"pair reversed", {0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs then a low", {0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {"mixed", u"a\u00E9\u4E2D\U00010348z", "a\xC3\xA9\xE4\xB8\xAD\xF0\x90\x8D\x88z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(narrows_to(c.wide, c.narrow));
    }
}

TEST(CftraceNarrow, NullGivesNullAndFreeAcceptsNull)
{
    // Null in gives null out, and trace_free takes null, so a caller may pass the result on
    // without testing it.
    EXPECT_EQ(trace_string_wide_to_narrow(nullptr), nullptr);
    trace_free(nullptr);
}

}  // namespace
}  // namespace cf::trace::test
