// Lower-casing under the user-default locale, the primitive the component folds names with:
// non-ASCII letters, every 16-bit unit on its own, inner zero units, texts longer than the
// Windows implementation's stack piece.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

using cf::platform::locale_handle;

// The user-default locale for the length of a test.
class UserLocale {
public:
    UserLocale() noexcept : locale_(cf::platform::create_user_locale()) {}
    ~UserLocale() { cf::platform::free_locale(locale_); }
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;
    locale_handle get() const noexcept { return locale_; }

private:
    locale_handle locale_;
};

std::string units_of(const std::u16string& text)
{
    std::string out;
    for (const char16_t unit : text) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X ", static_cast<unsigned>(unit));
        out += hex;
    }
    return out;
}

// Lowers a copy of `text` (its first `length` units) and compares every unit with `expected`.
::testing::AssertionResult LowersTo(locale_handle locale, const std::u16string& text, std::size_t length,
                                    const std::u16string& expected)
{
    std::u16string lowered = text;
    cf::platform::lower_case(locale, lowered.data(), length);
    if (lowered == expected) return ::testing::AssertionSuccess();
    std::size_t first = 0;
    while (first < lowered.size() && first < expected.size() && lowered[first] == expected[first]) ++first;
    return ::testing::AssertionFailure() << "first difference at unit " << first << "\n  lowered:  "
                                         << units_of(lowered) << "\n  expected: " << units_of(expected);
}

// Uppercase ASCII and Ä, with zero units at and around the 256-unit boundary.
std::u16string long_text(bool lowered)
{
    std::u16string text;
    for (std::size_t i = 0; i < 700; ++i) {
        if (i == 255 || i == 256 || i == 512) {
            text += u'\0';
        } else if (i % 3 == 0) {
            text += lowered ? u'\u00E4' : u'\u00C4';
        } else {
            text += static_cast<char16_t>((lowered ? u'a' : u'A') + i % 26);
        }
    }
    return text;
}

TEST(PlatformLowerCase, LowersUnderTheUserDefaultLocale)
{
    const UserLocale locale;
    ASSERT_NE(locale.get(), nullptr);

    struct Case {
        const char* name;
        std::u16string text;
        std::u16string expected;
    };
    const Case cases[] = {
        {"umlauts", u"\u00C4\u00D6\u00DC", u"\u00E4\u00F6\u00FC"},
        {"ASCII", u"PLANT1", u"plant1"},
        {"accented Latin", u"\u00C0\u00C9\u00CE\u00D5\u00DB\u00C7\u00D1", u"\u00E0\u00E9\u00EE\u00F5\u00FB\u00E7\u00F1"},
        {"Latin Extended", u"\u0141\u0106\u017D", u"\u0142\u0107\u017E"},
        {"Greek", u"\u0391\u0392\u0393\u03A9", u"\u03B1\u03B2\u03B3\u03C9"},
        {"Cyrillic", u"\u0414\u0416\u042F", u"\u0434\u0436\u044F"},
        {"already lower", u"\u00E4\u00F6\u00FC plant", u"\u00E4\u00F6\u00FC plant"},
        {"digits, punctuation and signs", u"0-9_.;'\u20AC\u00DF", u"0-9_.;'\u20AC\u00DF"},
        {"inner zero unit", std::u16string(u"A\0\u00C4B", 4), std::u16string(u"a\0\u00E4b", 4)},
        {"trailing zero unit", std::u16string(u"AB\0", 3), std::u16string(u"ab\0", 3)},
        // Each 16-bit unit on its own: a pair whose letter has a lower case stays as it is.
        {"surrogate pair", u"\xD801\xDC00", u"\xD801\xDC00"},
        {"lone surrogates", u"\xDC00" u"A\xD801", u"\xDC00" u"a\xD801"},
        {"longer than a piece, zeros at its edge", long_text(false), long_text(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(LowersTo(locale.get(), c.text, c.text.size(), c.expected));
    }
}

TEST(PlatformLowerCase, LeavesUnitsBeyondTheLengthAlone)
{
    const UserLocale locale;
    ASSERT_NE(locale.get(), nullptr);
    EXPECT_TRUE(LowersTo(locale.get(), u"\u00C4B\u00D6D", 2, u"\u00E4b\u00D6D"));
    // Beyond the length there is no terminating zero: the text ends where the length says.
    EXPECT_TRUE(LowersTo(locale.get(), long_text(false), 300, long_text(true).substr(0, 300) + long_text(false).substr(300)));
}

TEST(PlatformLowerCase, BadInputChangesNothing)
{
    const UserLocale locale;
    struct Case {
        const char* name;
        locale_handle locale;
        std::size_t length;
    };
    const Case cases[] = {
        {"no locale", nullptr, 3},
        {"no units", locale.get(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(LowersTo(c.locale, u"\u00C4\u00D6\u00DC", c.length, u"\u00C4\u00D6\u00DC"));
    }
    cf::platform::lower_case(locale.get(), nullptr, 0);
    cf::platform::lower_case(nullptr, nullptr, 0);
    cf::platform::free_locale(nullptr);
}

}  // namespace
