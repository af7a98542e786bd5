// Add and Update: which value forms are taken and how, users and keys made only with a first
// value, folded names and exact values; Update as RemoveKey then Add, except that a value Add
// would refuse costs the key nothing.
#include <cstring>

#include "module/tests/operations_support.h"

namespace operations {
namespace {

using support::Str;

constexpr const char* kWrongType = "Wrong value type, only CCfString or array of CCfString allowed";

// The caller's variant after the call: the same 16 bytes, and what they own still intact.
::testing::AssertionResult left_as_it_was(const Value& value, const CfVariant& before, const std::vector<std::u16string>& texts)
{
    // This compares the variant's own bytes, pointers included. `before` is a plain copy that
    // shares those pointers, so text altered behind an unchanged pointer passes here and is left
    // to the checks below.
    if (std::memcmp(&value.variant(), &before, sizeof before) != 0) return ::testing::AssertionFailure() << "the variant was changed";
    // The null check has to come first: the null string form carries no texts, and front() on an
    // empty vector is undefined.
    if (before.vt == CF_VT_STRING && before.v.str != nullptr && support::text_of(before.v.str) != texts.front())
        return ::testing::AssertionFailure() << "the caller's string now reads " << support::utf8(support::text_of(before.v.str));
    // Contents are compared when the type is exactly a string array and strings can be read from
    // it. Any other array type rests on the byte comparison alone.
    if (before.vt == (CF_VT_STRING | CF_VT_ARRAY) && texts.size() > 0 && support::strings_of(before) != texts &&
        support::strings_of(before).size() > 0)
        return ::testing::AssertionFailure() << "the caller's array was changed";
    return ::testing::AssertionSuccess();
}

// One row serves both Add and Update. For Add, `stored` is all that alice holds afterwards. Update
// takes color out of its start and lays `stored` over the rest, so there an empty `stored` means
// that the key is gone, or that nothing changed when the result is an error.
struct FormCase {
    Form form;
    std::vector<std::u16string> texts;
    CFRESULT result;
    scripted::Keys stored;  // what alice holds afterwards; no alice when empty
    std::vector<Line> lines;
};

// The rows fall into three groups: forms whose strings are stored, forms that are accepted but
// store nothing (two dimensions, no elements, no dimensions), and forms that are refused with a
// traced line. A null string counts as one empty value, not as no value. Repeats collapse: Red,
// Green, Red leaves Green and Red.
const FormCase kAddForms[] = {
    {Form::one_string, {u"Blue"}, RESULT_OK, {{u"color", {u"Blue"}}}, {}},
    {Form::null_string, {}, RESULT_OK, {{u"color", {u""}}}, {}},
    {Form::array, {u"Red", u"Green", u"Red"}, RESULT_OK, {{u"color", {u"Green", u"Red"}}}, {}},
    {Form::array, {u"Red", u""}, RESULT_OK, {{u"color", {u"", u"Red"}}}, {}},
    {Form::array_lower_five, {u"a", u"b", u"c"}, RESULT_OK, {{u"color", {u"a", u"b", u"c"}}}, {}},
    {Form::array_by_reference, {u"x", u"y"}, RESULT_OK, {{u"color", {u"x", u"y"}}}, {}},
    {Form::two_dimensions, {u"a", u"b"}, RESULT_OK, {}, {}},
    {Form::no_elements, {}, RESULT_OK, {}, {}},
    {Form::no_dimensions, {}, RESULT_OK, {}, {}},
    {Form::integers, {}, RESULT_INVALID_ARG, {}, {{2, kWrongType}}},
    {Form::variants, {u"a"}, RESULT_INVALID_ARG, {}, {{2, kWrongType}}},
    {Form::integer, {}, RESULT_INVALID_ARG, {}, {{2, kWrongType}}},
    {Form::empty, {}, RESULT_INVALID_ARG, {}, {{2, kWrongType}}},
    {Form::string_by_reference, {u"Blue"}, RESULT_INVALID_ARG, {}, {{2, kWrongType}}},
};

class AddTest : public OperationTest {};

TEST_F(AddTest, TakesStringsAndOneDimensionalArraysOfStringsOnly)
{
    for (const FormCase& c : kAddForms) {
        SCOPED_TRACE(name_of(c.form));
        // bob is there to show that a refused or empty value leaves other users alone, and alice
        // is absent so that a user made without a value would be seen.
        const Component component = plant_with({{u"bob", {{u"size", {u"L"}}}}});
        Value value(c.form, c.texts);
        const CfVariant before = value.variant();
        EXPECT_EQ(component->Add(Str(u"Plant1"), Str(u"Alice"), Str(u"Color"), value.get()), c.result);
        EXPECT_TRUE(left_as_it_was(value, before, c.texts));
        EXPECT_TRUE(traced(*trace, c.lines));
        EXPECT_TRUE(lock_is_free(component));
        scripted::Users expected = {{u"bob", {{u"size", {u"L"}}}}};
        // Indexing would create alice with no keys, so rows that store nothing must not reach it.
        if (!c.stored.empty()) expected[u"alice"] = c.stored;
        EXPECT_TRUE(store_is(component, expected)) << "users and keys are made only with a first value";
    }
}

TEST_F(AddTest, FoldsUserAndKeyButKeepsEachValueExactlyOnce)
{
    // The second step differs from the first only in letter case: its names fold onto the same
    // key, its value does not, so color holds Blue and blue. The third repeats Blue under the same
    // folded names; it still answers RESULT_OK and adds nothing.
    struct Step {
        const char16_t *context, *user, *key, *value;
    } const steps[] = {
        {u"Plant1", u"Alice", u"Color", u"Blue"}, {u"PLANT1", u"ALICE", u"COLOR", u"blue"},
        {u"plant1", u"alice", u"color", u"Blue"}, {u"Plant1", u"aLICE", u"Size", u"L"},
        {u"Plant1", u"Bob", u"Color", u"Blue"},
    };
    const Component component = plant_with({});
    for (const Step& step : steps) {
        Value value(Form::one_string, {step.value});
        EXPECT_EQ(component->Add(Str(step.context), Str(step.user), Str(step.key), value.get()), RESULT_OK);
    }
    EXPECT_TRUE(traced(*trace, {}));
    EXPECT_TRUE(store_is(component, {{u"alice", {{u"color", {u"Blue", u"blue"}}, {u"size", {u"L"}}}},
                                     {u"bob", {{u"color", {u"Blue"}}}}}));
}

// A key that a load delivered without values, or that lost its last value, takes values again.
TEST_F(AddTest, AddsToKeysAndUsersThatHoldNothing)
{
    const Component component = plant_with({{u"alice", {{u"color", {}}}}, {u"bob", {}}});
    Value blue(Form::one_string, {u"Blue"});
    EXPECT_EQ(component->Add(Str(u"Plant1"), Str(u"alice"), Str(u"color"), blue.get()), RESULT_OK);
    EXPECT_EQ(component->Add(Str(u"Plant1"), Str(u"bob"), Str(u"color"), blue.get()), RESULT_OK);
    EXPECT_TRUE(store_is(component, {{u"alice", {{u"color", {u"Blue"}}}}, {u"bob", {{u"color", {u"Blue"}}}}}));
}

class UpdateTest : public OperationTest {
protected:
    // size is a second key, so alice outlives the removal of color even when Add then stores
    // nothing.
    const scripted::Users start = {{u"alice", {{u"color", {u"Red", u"Green"}}, {u"size", {u"L"}}}}};
};

// An acceptable value goes through RemoveKey and Add as written: an array that stores nothing
// leaves the key removed. A value Add would refuse leaves the key as it was.
TEST_F(UpdateTest, ReplacesTheKeysValuesWithWhatAddWouldStore)
{
    for (const FormCase& c : kAddForms) {
        SCOPED_TRACE(name_of(c.form));
        const Component component = plant_with(start);
        Value value(c.form, c.texts);
        const CfVariant before = value.variant();
        EXPECT_EQ(component->Update(Str(u"PLANT1"), Str(u"Alice"), Str(u"COLOR"), value.get()), c.result);
        EXPECT_TRUE(left_as_it_was(value, before, c.texts)) << "Add received a copy; the caller's variant is the caller's";
        EXPECT_TRUE(traced(*trace, c.lines));
        EXPECT_TRUE(lock_is_free(component));
        // The expected store is built by the same two steps as the call. With Blue, color goes
        // from Red and Green to Blue and size stays; with no elements, alice keeps size alone;
        // with an integer the branch is skipped.
        scripted::Users expected = start;
        if (c.result == RESULT_OK) {
            expected[u"alice"].erase(u"color");
            for (const auto& [key, values] : c.stored) expected[u"alice"][key] = values;
        }
        EXPECT_TRUE(store_is(component, expected));
    }
}

TEST_F(UpdateTest, ReplacingTheLastKeyMakesTheUserAgainOrRemovesIt)
{
    // color is alice's only key here, so the RemoveKey half of Update removes the user too. Add
    // makes alice again when it has a value to store; an empty or two-dimensional array leaves the
    // store without users, and a refused integer leaves Red in place.
    struct Case {
        Form form;
        std::vector<std::u16string> texts;
        scripted::Users end;
    } const cases[] = {
        {Form::one_string, {u"Blue"}, {{u"alice", {{u"color", {u"Blue"}}}}}},
        {Form::no_elements, {}, {}},
        {Form::two_dimensions, {u"Blue"}, {}},
        {Form::integer, {}, {{u"alice", {{u"color", {u"Red"}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c.form));
        const Component component = plant_with({{u"alice", {{u"color", {u"Red"}}}}});
        Value value(c.form, c.texts);
        (void)component->Update(Str(u"Plant1"), Str(u"alice"), Str(u"color"), value.get());
        EXPECT_TRUE(store_is(component, c.end));
        CfVariant answer;
        (void)CfVariantInit(&answer);
        const CFRESULT read = component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &answer);
        EXPECT_EQ(read, c.end.empty() ? RESULT_NOT_FOUND : RESULT_OK);
        (void)CfVariantClear(&answer);
    }
}

// Update needs the context, the user and the key; what is missing is reported as RemoveKey
// reports it, whatever the value, and nothing is added.
TEST_F(UpdateTest, MissingContextUserOrKeyIsReportedAsRemoveKeyReportsIt)
{
    // The messages show which spelling is reported: PlantX and BOB come back as the caller wrote
    // them, the key WEIGHT in its folded form.
    struct Case {
        const char16_t *context, *user, *key;
        const char* message;
    } const cases[] = {
        {u"PlantX", u"alice", u"color", "CUserProfile::RemoveKey, Context PlantX not found"},
        {u"Plant1", u"BOB", u"color", "CUserProfile::RemoveKey, User BOB not found"},
        {u"Plant1", u"alice", u"WEIGHT", "CUserProfile::RemoveKey, Key weight not found"},
    };
    for (const Case& c : cases) {
        // Integers and an empty variant are refused with RESULT_INVALID_ARG when the key exists.
        // Here they must answer RESULT_NOT_FOUND like the good forms, so a missing name is decided
        // before the value's type.
        for (const Form form : {Form::one_string, Form::array, Form::no_elements, Form::integers, Form::empty}) {
            SCOPED_TRACE(std::string(c.message) + ", " + name_of(form));
            const Component component = plant_with(start);
            Value value(form, {u"Blue"});
            EXPECT_EQ(component->Update(Str(c.context), Str(c.user), Str(c.key), value.get()), RESULT_NOT_FOUND);
            EXPECT_TRUE(traced(*trace, {{2, c.message}}));
            EXPECT_TRUE(lock_is_free(component));
            EXPECT_TRUE(store_is(component, start));
        }
    }
}

}  // namespace
}  // namespace operations
