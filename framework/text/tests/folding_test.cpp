// The one name folding: the table agrees with the platform's lower-casing for every unit, the
// buffer keeps short names inline and long ones whole, and without a locale names stay as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "framework/text/folding.h"
#include "platform/platform.h"

namespace text_tests {
namespace {

// Installs a locale around each test, because fold() and FoldedText reach it only through the
// module-wide pointer.
class TextFolding : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("LC_ALL") == nullptr && std::getenv("LANG") == nullptr)
            cf::platform::set_environment("LC_ALL", "C.UTF-8");
        ASSERT_TRUE(locale_.has_locale());
        cf::text::install_folding_locale(&locale_);
    }
    // Runs before the fixture is destroyed, so the module-wide pointer never outlasts locale_.
    void TearDown() override { cf::text::install_folding_locale(nullptr); }

    cf::text::FoldingLocale locale_;
};

TEST_F(TextFolding, TheTableLowersEveryUnitAsThePlatformDoes)
{
    const cf::platform::locale_handle platform_locale = cf::platform::create_user_locale();
    ASSERT_NE(platform_locale, nullptr);
    // The counter is wider than a unit: a char16_t would wrap after 0xFFFF and the loop would not
    // end. Zero is left out because the table keeps it without asking the platform.
    for (char32_t unit = 1; unit < 0x10000; ++unit) {
        char16_t by_table = static_cast<char16_t>(unit);
        char16_t by_platform = static_cast<char16_t>(unit);
        locale_.lower(&by_table, 1);
        cf::platform::lower_case(platform_locale, &by_platform, 1);
        ASSERT_EQ(by_table, by_platform) << std::hex << static_cast<unsigned>(unit);
    }
    cf::platform::free_locale(platform_locale);
}

TEST_F(TextFolding, FoldedTextHoldsTheWholeNameAtEveryLength)
{
    struct Case {
        const char* name;
        std::size_t length;
    };
    // The inline buffer holds 63 units and the zero unit; from 64 units on the text is on the heap.
    const Case cases[] = {{"empty", 0}, {"one", 1}, {"inline, last", 63}, {"heap, first", 64}, {"heap", 65}, {"long", 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string name;
        std::u16string expected;
        for (std::size_t i = 0; i < c.length; ++i) {
            // The letters cycle, so a lost or shifted unit shows up; at length 64 the last index
            // is 63, and 63 % 26 = 11 gives L and l.
            name += static_cast<char16_t>(u'A' + i % 26);
            expected += static_cast<char16_t>(u'a' + i % 26);
        }
        const cf::text::FoldedText<64> folded(name.data(), name.size());
        // Reading up to the terminator checks the zero unit as well as the letters.
        EXPECT_EQ(std::u16string(folded.text()), expected);
        EXPECT_EQ(folded.empty(), c.length == 0);
        EXPECT_EQ(name.size(), c.length) << "the source is left as it was";
    }
}

TEST_F(TextFolding, NamesFoldUnitByUnit)
{
    struct Case {
        const char* name;
        std::u16string units;
        // Both checks below stop at the first zero unit, so what follows it is not compared.
        std::u16string folded;  // read as zero-terminated
    };
    // U+10400 has a lower-case form, but its halves D801 and DC00 are folded separately and
    // neither changes. The rows with an inner zero give their length, since a string built from
    // the bare literal would end at that zero.
    const Case cases[] = {
        {"ASCII", u"Plant1", u"plant1"},
        {"umlaut", u"\u00C4RGER", u"\u00E4rger"},
        {"Greek", u"\u03A3\u039F\u03A6", u"\u03C3\u03BF\u03C6"},
        {"surrogate pair left as it is", u"\U00010400", u"\U00010400"},
        {"inner zero ends the text", std::u16string(u"AB\0CD", 5), u"ab"},
        {"leading zero", std::u16string(u"\0CD", 3), u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cf::text::FoldedText<64> folded(c.units.data(), c.units.size());
        EXPECT_EQ(std::u16string(folded.text()), c.folded);
        // The second way in: fold() on the caller's own units, without the copy that FoldedText
        // makes.
        std::u16string in_place = c.units;
        cf::text::fold(in_place.data(), in_place.size());
        EXPECT_EQ(std::u16string(in_place.c_str()), c.folded);
    }
}

TEST_F(TextFolding, WithoutAnInstalledLocaleNamesStayAsTheyAre)
{
    // SetUp has installed a locale, so it is taken out first; TearDown storing null again does no
    // harm.
    cf::text::install_folding_locale(nullptr);
    EXPECT_EQ(cf::text::folding_locale(), nullptr);
    // Both the capital P and the umlaut would change under a locale, so an unchanged name shows
    // that nothing was folded.
    const std::u16string name = u"Plant\u00C41";
    const cf::text::FoldedText<64> folded(name.data(), name.size());
    EXPECT_EQ(std::u16string(folded.text()), name);
}

}  // namespace
}  // namespace text_tests
