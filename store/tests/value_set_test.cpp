// ValueSet: a key's values in ordinal order, each once, whether the set holds them in place (up
// to two) or on the heap (more, or a value that came without a string); every stored value is
// a compact holder of the string it was given, and nothing is left alive afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/value_set.h"

namespace {

using VizAru::CCfString;
using VizAru::OrdinalText;
using VizAru::ValueSet;

class ValueSetTest : public ::testing::Test {
protected:
    void SetUp() override { strings_ = CfDebugLiveStrings(); }
    void TearDown() override { EXPECT_EQ(CfDebugLiveStrings(), strings_) << "live strings at the end"; }

private:
    uint32_t strings_ = 0;
};

// The set's texts in its order; "<none>" for a value without a string.
std::vector<std::u16string> texts_of(const ValueSet& set)
{
    std::vector<std::u16string> out;
    for (const CCfString& value : set) out.push_back(value.has_record() ? value.text() : u"<none>");
    return out;
}

bool all_compact(const ValueSet& set)
{
    for (const CCfString& value : set)
        if (value.has_record() && !value.is_compact()) return false;
    return true;
}

std::vector<CCfString> holders(const std::vector<std::u16string>& texts)
{
    std::vector<CCfString> out;
    for (const std::u16string& text : texts) out.push_back(text == u"<none>" ? CCfString() : CCfString::from_text(text.c_str()));
    return out;
}

TEST_F(ValueSetTest, EverySizeKeepsTheValuesInOrderOnceEach)
{
    using Texts = std::vector<std::u16string>;
    struct Case {
        const char* what;
        Texts added;                             // one insert each
        std::function<void(ValueSet&)> then;     // a change afterwards, if any
        Texts expected;
    };
    const Case cases[] = {
        {"none", {}, nullptr, {}},
        {"one", {u"Blue"}, nullptr, {u"Blue"}},
        {"two out of order", {u"Red", u"Blue"}, nullptr, {u"Blue", u"Red"}},
        {"the same text twice", {u"Blue", u"Blue"}, nullptr, {u"Blue"}},
        {"three: onto the heap", {u"Red", u"Blue", u"Green"}, nullptr, {u"Blue", u"Green", u"Red"}},
        {"three, one removed: back in place", {u"Red", u"Blue", u"Green"},
         [](ValueSet& s) { EXPECT_EQ(s.erase(OrdinalText{u"Green"}), 1u); }, {u"Blue", u"Red"}},
        {"two, both removed", {u"Red", u"Blue"},
         [](ValueSet& s) { s.erase_if([](const CCfString&) { return true; }); }, {}},
        {"a text not held is not removed", {u"Red"}, [](ValueSet& s) { EXPECT_EQ(s.erase(OrdinalText{u"red"}), 0u); },
         {u"Red"}},
        {"a value without a string", {u"<none>"}, nullptr, {u"<none>"}},
        {"a value without a string beside one", {u"Blue", u"<none>"}, nullptr, {u"<none>", u"Blue"}},
        {"cleared from the heap", {u"a", u"b", u"c", u"d"}, [](ValueSet& s) { s.clear(); }, {}},
        {"many at once", {}, [](ValueSet& s) {
             const std::vector<CCfString> many = holders({u"j", u"b", u"i", u"c", u"h", u"d", u"g", u"e", u"f", u"a", u"b"});
             std::vector<const CCfString*> added;
             s.insert(many, added);
             EXPECT_EQ(added.size(), 10u);
         }, {u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h", u"i", u"j"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ValueSet set;
        for (const CCfString& value : holders(c.added)) (void)set.insert(value);
        if (c.then) c.then(set);
        EXPECT_EQ(texts_of(set), c.expected);
        EXPECT_EQ(set.size(), c.expected.size());
        EXPECT_TRUE(all_compact(set));
        for (const std::u16string& text : c.expected) {
            if (text != u"<none>") {
                EXPECT_NE(set.find(OrdinalText{text.c_str()}), set.end());
            }
        }

        // Copies, moves and swaps keep the values, whichever form the set has.
        ValueSet copy = set;
        EXPECT_EQ(texts_of(copy), c.expected);
        ValueSet moved = std::move(copy);
        EXPECT_EQ(texts_of(moved), c.expected);
        EXPECT_TRUE(copy.empty());
        ValueSet other;
        (void)other.insert(CCfString::from_text(u"swapped"));
        other.swap(moved);
        EXPECT_EQ(texts_of(other), c.expected);
        EXPECT_EQ(texts_of(moved), std::vector<std::u16string>{u"swapped"});
        moved = other;
        EXPECT_EQ(texts_of(moved), c.expected);
    }
}

// The set shares the string it was given rather than copying its text.
TEST_F(ValueSetTest, AStoredValueIsTheGivenString)
{
    const CCfString given = CCfString::from_text(u"Blue");
    ValueSet set;
    ASSERT_TRUE(set.insert(given));
    EXPECT_EQ(set.begin()->handle(), given.handle());
    EXPECT_EQ(CfStringRefCount(given.handle()), 2u);
    EXPECT_FALSE(set.insert(CCfString::from_text(u"Blue"))) << "an equal value is there";
    EXPECT_EQ(set.begin()->handle(), given.handle()) << "the stored value stays as it was";
}

}  // namespace
