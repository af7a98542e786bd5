// The one UTF-8 <-> UTF-16 conversion: every encoded length, surrogates, and the one rule for
// bad input in each direction.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "framework/text/utf.h"

namespace text_tests {
namespace {

// Spells out each unit in hexadecimal for failure messages, two digits for a byte and four for a
// 16-bit unit, so that ill-formed text and zero units stay readable.
template <class Text>
std::string hex(const Text& text)
{
    std::string out;
    for (const auto unit : text) {
        // The longest piece is four digits, a space and the terminator, six characters in all.
        char digits[8];
        // The step through the unsigned type matters where char is signed: the byte EF would
        // otherwise widen to FFFFFFEF.
        std::snprintf(digits, sizeof digits, sizeof(unit) == 1 ? "%02X " : "%04X ",
                      static_cast<unsigned>(static_cast<std::make_unsigned_t<decltype(unit)>>(unit)));
        out += digits;
    }
    return out;
}

// Used under EXPECT_TRUE so that a mismatch prints both texts unit by unit.
template <class Text>
::testing::AssertionResult same(const Text& got, const Text& expected)
{
    if (got == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << hex(got) << ", expected " << hex(expected);
}

// U+FFFD in UTF-8: 0xFFFD splits into F, 3F and 3D, which gives EF BF BD.
const std::string kReplacement = "\xEF\xBF\xBD";

// One text in both encodings. The strings carry their length, so a zero inside the text is
// compared like any other unit.
struct Both {
    const char* name;
    std::u16string units;
    std::string bytes;
};

// Well-formed text: each direction gives the other back.
const Both kWellFormed[] = {
    {"empty", u"", ""},
    {"ASCII", u"CUserProfile::Read", "CUserProfile::Read"},
    {"inner zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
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
    {"mixed", u"a\u00E9\u4E2D\U00010348z", "a\xC3\xA9\xE4\xB8\xAD\xF0\x90\x8D\x88z"},
};

TEST(TextUtf, WellFormedTextConvertsBothWays)
{
    for (const Both& c : kWellFormed) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same(cf::text::utf8_from_utf16(c.units), c.bytes));
        // utf8_from_utf16 allocates exactly this size and encode_utf8 then writes without a bound,
        // so a count that is too small would overrun the string.
        EXPECT_EQ(cf::text::utf8_size(c.units), c.bytes.size());
        EXPECT_TRUE(same(cf::text::utf16_from_utf8(c.bytes), c.units));
    }
}

TEST(TextUtf, EncodeWritesExactlyItsSize)
{
    for (const Both& c : kWellFormed) {
        SCOPED_TRACE(c.name);
        // Two spare bytes act as a guard. For the euro sign the buffer has five bytes, the
        // returned end must be at three, and the last two must still be Z; a terminating zero
        // would be caught too.
        std::string buffer(c.bytes.size() + 2, 'Z');
        const char* end = cf::text::encode_utf8(c.units, buffer.data());
        EXPECT_EQ(static_cast<std::size_t>(end - buffer.data()), c.bytes.size());
        EXPECT_TRUE(same(buffer.substr(0, c.bytes.size()), c.bytes));
        EXPECT_EQ(buffer.substr(c.bytes.size()), "ZZ") << "nothing written past the end";
    }
}

// Covers the one-, two- and three-byte forms exhaustively; the four-byte form needs a pair and is
// left to the table above.
TEST(TextUtf, EveryUnitOutsideTheSurrogatesRoundTrips)
{
    for (char32_t unit = 0; unit < 0x10000; ++unit) {
        // A surrogate alone would come back as U+FFFD, not as itself.
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        const std::u16string units(1, static_cast<char16_t>(unit));
        const std::string bytes = cf::text::utf8_from_utf16(units);
        ASSERT_EQ(cf::text::utf16_from_utf8(bytes), units) << std::hex << static_cast<unsigned>(unit);
    }
}

// A surrogate that is not half of a pair becomes U+FFFD.
TEST(TextUtf, LoneSurrogatesBecomeTheReplacementCharacter)
{
    struct Case {
        const char* name;
        std::u16string units;
        std::string bytes;
    };
    // A high surrogate pairs only with the unit directly after it. In D800 D800 DC00 the first is
    // therefore replaced alone, and the second joins the low one to give U+10000. A zero unit is
    // ordinary text and separates two halves like any letter.
    const Case cases[] = {
        {"lone high inside", {u'a', 0xD800, u'b'}, "a" + kReplacement + "b"},
        {"lone high at the end", {u'a', 0xDBFF}, "a" + kReplacement},
        {"lone high before text", {0xD83D, u'z'}, kReplacement + "z"},
        {"lone low", {u'a', 0xDC00, u'b'}, "a" + kReplacement + "b"},
        {"pair reversed", {0xDC00, 0xD800}, kReplacement + kReplacement},
        {"two highs then a low", {0xD800, 0xD800, 0xDC00}, kReplacement + "\xF0\x90\x80\x80"},
        {"high before a zero unit", {0xD800, 0, 0xDC00}, kReplacement + std::string(1, '\0') + kReplacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same(cf::text::utf8_from_utf16(c.units), c.bytes));
        // A replacement counts as three bytes, so a lone surrogate between two letters makes five.
        EXPECT_EQ(cf::text::utf8_size(c.units), c.bytes.size());
    }
}

// Each maximal ill-formed subsequence becomes one U+FFFD; the byte that ends one starts afresh.
TEST(TextUtf, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart)
{
    constexpr char16_t r = 0xFFFD;
    struct Case {
        const char* name;
        std::string bytes;
        std::u16string units;
    };
    // In E0 80 80 the second byte must be at least A0, so the lead is replaced alone and both 80s
    // then count as stray, three in all. In E2 82 followed by c, 82 fits, so the two bytes share
    // one replacement. The literals are split before b and c because a hexadecimal escape would
    // take those letters as further digits.
    const Case cases[] = {
        {"stray continuation", "a\x80z", {u'a', r, u'z'}},
        {"byte never used", "\xFF", {r}},
        {"lead above U+10FFFF", "\xF5\x80\x80\x80", {r, r, r, r}},
        {"overlong two-byte lead", "\xC0\x80", {r, r}},
        {"overlong two-byte lead C1", "\xC1\xBF", {r, r}},
        {"overlong three-byte", "\xE0\x80\x80", {r, r, r}},
        {"overlong four-byte", "\xF0\x80\x80\x80", {r, r, r, r}},
        {"encoded surrogate", "\xED\xA0\x80", {r, r, r}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {r, r, r, r}},
        {"truncated two-byte at the end", "a\xC3", {u'a', r}},
        {"truncated three-byte at the end", "a\xE2\x82", {u'a', r}},
        {"truncated four-byte at the end", "\xF0\x9F\x98", {r}},
        {"truncated before ASCII", "a\xFF" "b\xE2\x82" "c", {u'a', r, u'b', r, u'c'}},
        {"truncated before a lead", "\xE2\x82\xC3\xA9", {r, 0x00E9}},
        {"two truncated leads", "\xE2\xE2", {r, r}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same(cf::text::utf16_from_utf8(c.bytes), c.units));
    }
}

// The variation for command-line arguments: a sequence whose bytes are all there is replaced
// whole when its value is not allowed; stray bytes and cut-off sequences as under the rule.
TEST(TextUtf, WholeSequenceReplacementDiffersOnlyForValuesNotAllowed)
{
    constexpr char16_t r = 0xFFFD;
    const auto whole = [](std::string_view bytes) {
        return cf::text::utf16_from_utf8(bytes, cf::text::Utf8Replacement::whole_sequence);
    };
    // Well-formed text must come out the same under either rule.
    for (const Both& c : kWellFormed) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same(whole(c.bytes), c.units));
    }
    struct Case {
        const char* name;
        std::string bytes;
        std::u16string units;
    };
    // Here the second byte may be anything from 80 to BF and the finished value is judged: ED A0
    // 80 gives D800, a surrogate, and F4 90 80 80 gives 110000, which is too large, so each
    // becomes one replacement. C0 and F5 are refused as leads before anything is gathered, so
    // their bytes are still replaced one by one.
    const Case cases[] = {
        {"overlong three-byte", "\xE0\x80\x80", {r}},
        {"overlong four-byte", "\xF0\x80\x80\x80", {r}},
        {"encoded high surrogate", "\xED\xA0\x80", {r}},
        {"encoded low surrogate", "a\xED\xB0\x80z", {u'a', r, u'z'}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {r}},
        {"overlong two-byte lead", "\xC0\x80", {r, r}},
        {"lead above U+10FFFF", "\xF5\x80", {r, r}},
        {"stray continuation", "a\x80z", {u'a', r, u'z'}},
        {"truncated before ASCII", "a\xFF" "b\xE2\x82" "c", {u'a', r, u'b', r, u'c'}},
        {"truncated at the end", "x\xE2\x82", {u'x', r}},
        {"truncated before a lead", "\xE2\x82\xC3\xA9", {r, 0x00E9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same(whole(c.bytes), c.units));
    }
}

}  // namespace
}  // namespace text_tests
