// Folding names under the user-default locale, and the ordinal order in which the store's maps
// keep and find them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "platform/platform.h"
#include "framework/cxx/cf_string.h"
#include "framework/text/folding.h"
#include "tests/support/allocation_faults.h"
#include "tests/support/component_host.h"

using support::Str;
using VizAru::CCfString;

namespace {

CCfString holder_of(const std::u16string& units)
{
    Str s(units);
    return CCfString::copy_of(s);
}

std::u16string text(const CCfString& s)
{
    return s.text();
}

// The module installs its folding locale at load; these tests install one of their own, made
// under the environment's user-default locale (UTF-8 when the environment names none).
class FoldingTest : public support::ComponentTest {
protected:
    void SetUp() override
    {
        support::ComponentTest::SetUp();
        if (std::getenv("LC_ALL") == nullptr && std::getenv("LANG") == nullptr)
            cf::platform::set_environment("LC_ALL", "C.UTF-8");
        locale_ = std::make_unique<cf::text::FoldingLocale>();
        ASSERT_TRUE(locale_->has_locale());
        cf::text::install_folding_locale(locale_.get());
    }
    void TearDown() override
    {
        cf::text::install_folding_locale(nullptr);
        locale_.reset();
        support::ComponentTest::TearDown();
    }

private:
    std::unique_ptr<cf::text::FoldingLocale> locale_;
};

// The folded form is a new string of its own; the source is left as it was.
::testing::AssertionResult folds_to(const std::u16string& name, const std::u16string& expected)
{
    const CCfString source = holder_of(name);
    const CFSTR source_handle = source.handle();
    const CCfString folded = source.fold();
    if (text(folded) != expected || folded.length() != expected.size())
        return ::testing::AssertionFailure() << "folded to " << support::utf8(text(folded));
    if (folded.shares_record_with(source) || folded.handle() == source_handle)
        return ::testing::AssertionFailure() << "the folded form shares the source's string";
    if (source.handle() != source_handle || source.length() != name.size() || source.share_count() != 1)
        return ::testing::AssertionFailure() << "the source changed";
    return ::testing::AssertionSuccess();
}

TEST_F(FoldingTest, NamesFoldToLowerCaseUnderTheLocale)
{
    struct Case {
        std::u16string name;
        std::u16string folded;
    };
    const Case cases[] = {
        {u"ABC", u"abc"},
        {u"abc", u"abc"},
        {u"Plant1 North-2", u"plant1 north-2"},
        {u"\u00c4\u00d6\u00dc", u"\u00e4\u00f6\u00fc"},               // ÄÖÜ
        {u"Stra\u00dfe", u"stra\u00dfe"},                             // ß has no single-unit lower form
        {u"\u03a3\u0391\u03a3", u"\u03c3\u03b1\u03c3"},               // Greek, unit by unit
        {u"\u041f\u0420\u0418\u0412\u0415\u0422", u"\u043f\u0440\u0438\u0432\u0435\u0442"},  // Cyrillic
        {u"\uff21\uff22", u"\uff41\uff42"},                           // full-width Latin
        {u"\U00010400", u"\U00010400"},                               // beyond 16 bits: units stay
        {u"123 _-!", u"123 _-!"},
        {std::u16string(300, u'A'), std::u16string(300, u'a')},       // longer than the short buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(support::utf8(c.name));
        EXPECT_TRUE(folds_to(c.name, c.folded));
    }
}

TEST_F(FoldingTest, CapitalsAndLowerCaseFoldAlike)
{
    const CCfString upper = CCfString::from_text(u"ABC").fold();
    const CCfString lower = CCfString::from_text(u"abc").fold();
    EXPECT_TRUE(VizAru::ordinal_equal(upper, lower));
    EXPECT_FALSE(VizAru::ordinal_less(upper, lower));
    EXPECT_FALSE(VizAru::ordinal_less(lower, upper));
    EXPECT_TRUE(folds_to(u"abc", u"abc")) << "already folded still gives a new string";
}

TEST_F(FoldingTest, EmptyNamesFoldWithoutANewString)
{
    const uint32_t strings = CfDebugLiveStrings();
    const CCfString none;
    const CCfString folded_none = none.fold();
    EXPECT_FALSE(folded_none.has_record());

    const CCfString zero_length = CCfString::from_text(u"");
    const CCfString folded = zero_length.fold();
    EXPECT_TRUE(folded.shares_record_with(zero_length));
    EXPECT_EQ(zero_length.share_count(), 2u);
    EXPECT_EQ(CfDebugLiveStrings(), strings + 1) << "only the source's string exists";
}

TEST_F(FoldingTest, NameFoldsUpToItsFirstZeroUnit)
{
    const CCfString folded = holder_of(std::u16string(u"AB\0CD", 5)).fold();
    EXPECT_EQ(text(folded), u"ab");
    EXPECT_EQ(folded.length(), 2u);
    const CCfString leading = holder_of(std::u16string(u"\0CD", 3)).fold();
    EXPECT_TRUE(leading.empty());
}

TEST_F(FoldingTest, WithoutALocaleNamesFoldUnchanged)
{
    cf::text::install_folding_locale(nullptr);
    EXPECT_TRUE(folds_to(u"ABC \u00c4", u"ABC \u00c4"));
}

TEST_F(FoldingTest, FoldingThatRunsOutOfMemoryLeavesNothingBehind)
{
    if (!support::AllocationFaults::available()) GTEST_SKIP() << "allocation faults need symbol interposition";
    for (const std::u16string& name : {std::u16string(u"MiXeD"), std::u16string(200, u'Q')}) {
        SCOPED_TRACE(name.size());
        const CCfString source = holder_of(name);
        bool completed = false;
        for (uint64_t nth = 1; nth < 100 && !completed; ++nth) {
            const uint32_t strings = CfDebugLiveStrings();
            bool threw = false;
            bool right = false;
            {
                support::FailingAllocations fault(nth);
                try {
                    const CCfString folded = source.fold();
                    right = folded.length() == name.size() && folded.text()[0] == name[0] + (u'a' - u'A');
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                completed = !support::AllocationFaults::hit();
            }
            SCOPED_TRACE(nth);
            EXPECT_TRUE(threw || right);
            EXPECT_EQ(CfDebugLiveStrings(), strings);
            EXPECT_EQ(source.share_count(), 1u);
            EXPECT_EQ(text(source), name);
        }
        EXPECT_TRUE(completed);
    }
}

// Ordinal order: 16-bit units as unsigned numbers, texts read up to their first zero unit.
TEST_F(FoldingTest, OrdinalOrderComparesUnitsAsUnsignedNumbers)
{
    struct Case {
        std::u16string a;
        std::u16string b;
        int order;  // -1: a first, 0: equal, 1: b first
        bool a_empty_holder = false;
    };
    const Case cases[] = {
        {u"", u"a", -1},
        {u"a", u"ab", -1},
        {u"ab", u"b", -1},
        {u"B", u"a", -1},                   // 0x42 before 0x61: no case folding here
        {u"Red", u"red", -1},
        {u"a", u"a", 0},
        {u"\u00e4", u"z", 1},               // 0xE4 after 0x7A
        {u"\uffff", u"\u00e4", 1},          // the top unit is largest, not negative
        {std::u16string(1, static_cast<char16_t>(0xD800)), u"\ue000", -1},  // surrogates by their unit values
        {u"", u"", 0, true},                // empty holder and a string of length 0
        {u"", u"a", -1, true},
        {std::u16string(u"a\0b", 3), u"a", 0},  // the text ends at its zero unit
        // Around the first four units, which are compared apart from the rest of the text.
        {u"abc", u"abcd", -1},
        {u"abcd", u"abcd", 0},
        {u"abcd", u"abcde", -1},
        {u"abcde", u"abcdf", -1},
        {u"abcdz", u"abce", -1},
        {u"abcdefgh", u"abcdefgh", 0},
        {u"abcdefgh", u"abcdefgH", 1},
        {u"\uffffa", u"\uffffb", -1},
        {u"\uffff\uffff\uffff\uffff", u"\uffff\uffff\uffff\uffff\u0001", -1},
        {std::u16string(u"ab\0d", 4), std::u16string(u"ab\0e", 4), 0},      // ends inside the four
        {std::u16string(u"abcd\0f", 6), std::u16string(u"abcd\0g", 6), 0},  // ends after them
        {std::u16string(u"abcd\0f", 6), u"abcde", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(support::utf8(c.a) + " / " + support::utf8(c.b));
        const CCfString a = c.a_empty_holder ? CCfString() : holder_of(c.a);
        const CCfString b = holder_of(c.b);
        EXPECT_EQ(VizAru::ordinal_less(a, b), c.order < 0);
        EXPECT_EQ(VizAru::ordinal_less(b, a), c.order > 0);
        EXPECT_EQ(VizAru::ordinal_equal(a, b), c.order == 0);
        // A lookup by text alone orders exactly as the holders do.
        const VizAru::OrdinalLess less;
        EXPECT_EQ(less(VizAru::OrdinalText(a.text()), b), c.order < 0);
        EXPECT_EQ(less(b, VizAru::OrdinalText(a.text())), c.order > 0);
        EXPECT_EQ(less(a, VizAru::OrdinalText(b.text())), c.order < 0);
    }
}

TEST_F(FoldingTest, HoldersSharingARecordAreEqual)
{
    const CCfString a = CCfString::from_text(u"same");
    const CCfString b = a;
    EXPECT_FALSE(VizAru::ordinal_less(a, b));
    EXPECT_FALSE(VizAru::ordinal_less(b, a));
    EXPECT_TRUE(VizAru::ordinal_equal(a, b));
    const CCfString none_a;
    const CCfString none_b;
    EXPECT_TRUE(VizAru::ordinal_equal(none_a, none_b));
}

TEST_F(FoldingTest, StoreMapsKeepOneEntryPerOrdinalText)
{
    std::set<CCfString, VizAru::OrdinalLess> names;
    for (const char16_t* name : {u"b", u"B", u"a", u"ab", u"", u"b"}) names.insert(CCfString::from_text(name));
    names.insert(CCfString());  // equal to the string of length 0
    std::vector<std::u16string> order;
    for (const auto& name : names) order.push_back(text(name));
    EXPECT_EQ(order, (std::vector<std::u16string>{u"", u"B", u"a", u"ab", u"b"}));
    EXPECT_NE(names.find(CCfString::from_text(u"ab")), names.end());
    EXPECT_EQ(names.find(CCfString::from_text(u"AB")), names.end());
}

}  // namespace
