// Read: one string for one value, an array in ordinal order for several, nothing for none;
// names in any letter case, values exactly as stored; the store never changes.
#include "module/tests/operations_support.h"

namespace operations {
namespace {

using support::Str;

class ReadTest : public OperationTest {};

TEST_F(ReadTest, AnswersWithTheKeysValuesInOrdinalOrder)
{
    struct Case {
        const char* name;
        scripted::Values stored;
        std::vector<std::u16string> answer;
    } const cases[] = {
        {"one value", {u"Blue"}, {u"Blue"}},
        {"the empty value", {u""}, {u""}},
        {"three values", {u"c", u"A", u"b"}, {u"A", u"b", u"c"}},
        {"values differing in case", {u"red", u"Red"}, {u"Red", u"red"}},
        {"the empty value first", {u"x", u""}, {u"", u"x"}},
        {"units above 0x7FFF after ASCII", {u"\u00E9t\u00E9", u"zz", u"\uFF21"}, {u"zz", u"\u00E9t\u00E9", u"\uFF21"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const scripted::Users tree = {{u"alice", {{u"color", c.stored}, {u"size", {u"L"}}}}};
        const Component component = plant_with(tree);
        for (const char16_t* user : {u"alice", u"ALICE", u"aLiCe"}) {
            CfVariant answer;
            (void)CfVariantInit(&answer);
            EXPECT_EQ(component->Read(Str(u"PLANT1"), Str(user), Str(u"Color"), &answer), RESULT_OK);
            EXPECT_TRUE(read_answer_is(answer, c.answer));
            (void)CfVariantClear(&answer);
        }
        EXPECT_TRUE(traced(*trace, {}));
        EXPECT_TRUE(store_is(component, tree)) << "the answers are the caller's; the store keeps its values";
    }
}

// A key without values is possible after loading and after the one-string Remove of its last
// value; Read reports it as holding no value and leaves an empty variant.
TEST_F(ReadTest, KeyWithoutValuesIsReportedAndLeavesAnEmptyVariant)
{
    struct Case {
        const char* name;
        bool remove_last_value;
    } const cases[] = {{"loaded without values", false}, {"its last value removed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Component component =
            plant_with({{u"alice", {{u"color", c.remove_last_value ? scripted::Values{u"Blue"} : scripted::Values{}}}}});
        if (c.remove_last_value) {
            Value blue(Form::one_string, {u"Blue"});
            ASSERT_EQ(component->Remove(Str(u"Plant1"), Str(u"alice"), Str(u"color"), blue.get()), RESULT_OK);
        }
        CfVariant answer;
        (void)CfVariantInit(&answer);
        answer.vt = CF_VT_I4;  // filled beforehand with something that owns nothing
        answer.v.i4 = 42;
        EXPECT_EQ(component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &answer), RESULT_NOT_FOUND);
        EXPECT_TRUE(read_answer_is(answer, {}));
        EXPECT_EQ(answer.v.i8, 0);
        EXPECT_TRUE(traced(*trace, {{2, "CUserProfile::Read, Value is empty"}}));
        EXPECT_TRUE(lock_is_free(component));
        EXPECT_TRUE(store_is(component, {{u"alice", {{u"color", {}}}}}));
    }
}

TEST_F(ReadTest, FindsWhatAddStoredUnderAnyLetterCaseButMatchesValuesExactly)
{
    const Component component = plant_with({});
    for (const char16_t* value : {u"Blue", u"blue", u"Blue"}) {
        Value given(Form::one_string, {value});
        ASSERT_EQ(component->Add(Str(u"Plant1"), Str(u"Alice"), Str(u"Color"), given.get()), RESULT_OK);
    }
    CfVariant answer;
    (void)CfVariantInit(&answer);
    EXPECT_EQ(component->Read(Str(u"plant1"), Str(u"ALICE"), Str(u"COLOR"), &answer), RESULT_OK);
    EXPECT_TRUE(read_answer_is(answer, {u"Blue", u"blue"}));
    (void)CfVariantClear(&answer);
}

// The string a caller receives is a string of its own: clearing it, or changing the store
// afterwards, does not reach the other.
TEST_F(ReadTest, AnswerAndStoreAreIndependent)
{
    const Component component = plant_with({{u"alice", {{u"color", {u"Blue"}}}}});
    CfVariant first;
    (void)CfVariantInit(&first);
    ASSERT_EQ(component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &first), RESULT_OK);
    Value red(Form::one_string, {u"Red"});
    ASSERT_EQ(component->Update(Str(u"Plant1"), Str(u"alice"), Str(u"color"), red.get()), RESULT_OK);
    EXPECT_TRUE(read_answer_is(first, {u"Blue"})) << "the earlier answer keeps its text";
    (void)CfVariantClear(&first);
    CfVariant second;
    (void)CfVariantInit(&second);
    ASSERT_EQ(component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &second), RESULT_OK);
    EXPECT_TRUE(read_answer_is(second, {u"Red"}));
    (void)CfVariantClear(&second);
}

}  // namespace
}  // namespace operations
