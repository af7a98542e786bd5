// UTF-8 conversion: byte lengths 1 to 4, surrogates, inner zeros, the size protocol.
#include <cstring>
#include <string>
#include <vector>

#include "checks.h"
#include "live_objects.h"

namespace {

using namespace core_tests;
using CoreUtf8 = CoreTest;

// Renders each byte as two hex digits and a space, so the bytes of "\xC3\xA9" read "C3 A9 " in a
// failure message.
std::string hex_bytes(const char* bytes, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        // Two digits, the space and the zero byte fill these four chars exactly. The cast below
        // matters where char is signed: 0xE9 would be widened to FFFFFFE9 and cut to "FFF".
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned char>(bytes[i]));
        out += byte;
    }
    return out;
}

::testing::AssertionResult BytesAre(const std::vector<char>& buffer, std::size_t count, const std::string& expected)
{
    // `count` leaves out the terminating zero byte. The lengths are compared first, so memcmp
    // never reads past `expected`, and memcmp goes on through inner zeros where a string compare
    // would stop.
    if (count == expected.size() && std::memcmp(buffer.data(), expected.data(), count) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "wrote " << hex_bytes(buffer.data(), count) << ", expected "
                                         << hex_bytes(expected.data(), expected.size());
}

// Runs every case through four calls: a size query, a buffer of exactly the needed size, a larger
// one and one that is a byte too small.
TEST_F(CoreUtf8, ConvertsWithTheSizeProtocol)
{
    struct Case {
        const char* name;
        std::u16string units;
        // Counts UTF-16 units, not characters or bytes. -1 takes the whole string, and a larger
        // value than the string holds is cut to its length.
        int32_t length;
        std::string expected;  // without the terminating zero byte
    };
    // For the pair D83D DE00 the code point is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
    // gives F0 9F 98 80. With length 1 only D83D is seen, so the same string gives EF BF BD, the
    // bytes of U+FFFD.
    const Case cases[] = {
        {"ASCII", u"abc", -1, "abc"},
        {"empty", u"", -1, ""},
        {"two bytes, lowest", u"\x0080", -1, "\xC2\x80"},
        {"two bytes", u"\x00E9", -1, "\xC3\xA9"},
        {"two bytes, highest", u"\x07FF", -1, "\xDF\xBF"},
        {"three bytes, lowest", u"\x0800", -1, "\xE0\xA0\x80"},
        {"three bytes", u"\x20AC", -1, "\xE2\x82\xAC"},
        {"three bytes, highest", u"\xFFFF", -1, "\xEF\xBF\xBF"},
        {"four bytes, lowest", u"\xD800\xDC00", -1, "\xF0\x90\x80\x80"},
        {"four bytes", u"\xD83D\xDE00", -1, "\xF0\x9F\x98\x80"},
        {"four bytes, highest", u"\xDBFF\xDFFF", -1, "\xF4\x8F\xBF\xBF"},
        {"lone high surrogate at the end", u"a\xD83D", -1, "a\xEF\xBF\xBD"},
        {"lone high surrogate before text", u"\xD83Dz", -1, "\xEF\xBF\xBDz"},
        {"lone low surrogate", u"\xDE00", -1, "\xEF\xBF\xBD"},
        {"pair in the wrong order", u"\xDE00\xD83D", -1, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"high surrogate twice, then low", u"\xD83D\xD83D\xDE00", -1, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"inner zero", std::u16string(u"a\0b", 3), -1, std::string("a\0b", 3)},
        {"mixed", u"A\x00E9\x20AC\xD83D\xDE00", -1, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"first units only", u"abc", 2, "ab"},
        {"no units", u"abc", 0, ""},
        {"length beyond the string", u"ab", 10, "ab"},
        {"length splitting a pair", u"\xD83D\xDE00", 1, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFSTR s = nullptr;
        ASSERT_TRUE(ResultIs(CfCreateCFSTRfromWCHAR(c.units.data(), static_cast<int32_t>(c.units.size()), &s), RESULT_OK));
        cf::unique_string owner(s);
        const uint32_t needed = static_cast<uint32_t>(c.expected.size() + 1);

        // A query only writes *size; the odd starting value shows that it is not read as a
        // capacity.
        uint32_t size = 12345;
        ASSERT_TRUE(ResultIs(CfCreateUTF8fromCFSTR(s, c.length, nullptr, &size), RESULT_OK));
        EXPECT_EQ(size, needed) << "bytes needed, zero byte included";

        // The two extra bytes are guards: 'Z' must survive at index `needed`, although *size tells
        // the function about `needed` bytes only.
        std::vector<char> exact(needed + 2, 'Z');
        size = needed;
        ASSERT_TRUE(ResultIs(CfCreateUTF8fromCFSTR(s, c.length, exact.data(), &size), RESULT_OK));
        EXPECT_EQ(size, needed) << "bytes written, zero byte included";
        EXPECT_TRUE(BytesAre(exact, needed - 1, c.expected));
        EXPECT_EQ(exact[needed - 1], '\0');
        EXPECT_EQ(exact[needed], 'Z') << "nothing written past the zero byte";

        std::vector<char> roomy(needed + 8, 'Z');
        size = needed + 8;
        ASSERT_TRUE(ResultIs(CfCreateUTF8fromCFSTR(s, c.length, roomy.data(), &size), RESULT_OK));
        EXPECT_EQ(size, needed) << "a larger buffer still reports the bytes written";
        EXPECT_TRUE(BytesAre(roomy, needed - 1, c.expected));

        // The vector keeps one byte more than *size admits. For the empty text that means size 0
        // with a real buffer; a null pointer would turn the call into a size query.
        std::vector<char> small(needed, 'Z');
        size = needed - 1;
        EXPECT_TRUE(ResultIs(CfCreateUTF8fromCFSTR(s, c.length, small.data(), &size), RESULT_INVALID_ARG));
        EXPECT_EQ(size, needed - 1) << "a refused call keeps *size";
        EXPECT_EQ(std::string(small.begin(), small.end()), std::string(needed, 'Z')) << "and writes nothing";
    }
}

TEST_F(CoreUtf8, NullStringIsTheEmptyText)
{
    uint32_t size = 0;
    ASSERT_TRUE(ResultIs(CfCreateUTF8fromCFSTR(nullptr, -1, nullptr, &size), RESULT_OK));
    EXPECT_EQ(size, 1u);
    char buffer[2] = {'Z', 'Z'};
    size = sizeof buffer;
    // The length 5 is cut to the zero units a null string has, so only the zero byte is written.
    ASSERT_TRUE(ResultIs(CfCreateUTF8fromCFSTR(nullptr, 5, buffer, &size), RESULT_OK));
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'Z');
}

}  // namespace
