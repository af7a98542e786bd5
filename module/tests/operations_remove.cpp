// Remove, RemoveKey and RemoveUser: which values go, what each leaves behind (a key without
// values, a user without keys), and how names are matched.
#include "module/tests/operations_support.h"

namespace operations {
namespace {

using support::Str;

// Remove traces this at level 2 when the type tag is refused. An array of strings with the wrong
// number of dimensions is refused without a line, so those rows expect an empty trace.
constexpr const char* kWrongType = "CUserProfile::Remove, Wrong value type, only CCfString or array of CCfString allowed";

// Alice has two values under color and a second key, so removing one value leaves the key, and
// removing both leaves the user.
class RemoveTest : public OperationTest {
protected:
    const scripted::Users start = {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}}};
};

// One row for each way a caller can pass values. One string that matches nothing is
// RESULT_NOT_FOUND with a line at level 3, but an array that matches nothing is RESULT_OK and
// silent. The array Blue, Blue, Green removes Blue once and passes over the repeat and the unknown
// text. An array by reference is accepted, a string by reference is not.
TEST_F(RemoveTest, TakesAwayWhatEachValueFormNames)
{
    // The value is built from form and texts; end is what alice holds afterwards and lines is the
    // whole trace of the call. The null string handle counts as the empty text, which is why its
    // line has two spaces in a row.
    struct Case {
        Form form;
        std::vector<std::u16string> texts;
        CFRESULT result;
        scripted::Keys end;
        std::vector<Line> lines;
    } const cases[] = {
        {Form::one_string, {u"Blue"}, RESULT_OK, {{u"color", {u"Red"}}, {u"size", {u"L"}}}, {}},
        {Form::one_string, {u"blue"}, RESULT_NOT_FOUND, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}},
         {{3, "CUserProfile::Remove, Value blue not found"}}},
        {Form::null_string, {}, RESULT_NOT_FOUND, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}},
         {{3, "CUserProfile::Remove, Value  not found"}}},
        {Form::array, {u"Blue", u"Blue", u"Green"}, RESULT_OK, {{u"color", {u"Red"}}, {u"size", {u"L"}}}, {}},
        {Form::array_lower_five, {u"Red", u"Blue"}, RESULT_OK, {{u"size", {u"L"}}}, {}},
        {Form::array_by_reference, {u"Blue", u"Red"}, RESULT_OK, {{u"size", {u"L"}}}, {}},
        {Form::array, {u"Green"}, RESULT_OK, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}, {}},
        {Form::two_dimensions, {u"Blue"}, RESULT_INVALID_ARG, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}, {}},
        {Form::no_dimensions, {}, RESULT_INVALID_ARG, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}, {}},
        {Form::no_elements, {}, RESULT_OK, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}, {}},
        {Form::integers, {}, RESULT_INVALID_ARG, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}, {{2, kWrongType}}},
        {Form::variants, {u"Blue"}, RESULT_INVALID_ARG, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}, {{2, kWrongType}}},
        {Form::integer, {}, RESULT_INVALID_ARG, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}, {{2, kWrongType}}},
        {Form::empty, {}, RESULT_INVALID_ARG, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}, {{2, kWrongType}}},
        {Form::string_by_reference, {u"Blue"}, RESULT_INVALID_ARG, {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}},
         {{2, kWrongType}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.form)) + (c.texts.empty() ? "" : " " + support::utf8(c.texts.front())));
        // Each row gets a component of its own, so that what one row removes is there again for
        // the next.
        const Component component = plant_with(start);
        Value value(c.form, c.texts);
        // A plain copy of the tag and payload, kept for comparison only. It must not be cleared,
        // since value still owns whatever the payload refers to.
        const CfVariant before = value.variant();
        EXPECT_EQ(component->Remove(Str(u"PLANT1"), Str(u"Alice"), Str(u"Color"), value.get()), c.result);
        EXPECT_EQ(value.variant().vt, before.vt) << "the caller's variant is only read";
        // For strings and arrays the payload is the handle, so this notices a handle that was
        // freed and set to null or replaced.
        EXPECT_EQ(value.variant().v.i8, before.v.i8);
        EXPECT_TRUE(traced(*trace, c.lines));
        EXPECT_TRUE(lock_is_free(component));
        EXPECT_TRUE(store_is(component, {{u"alice", c.end}}));
    }
}

// What is left empty: the one-string form keeps a key that lost its last value; the array form
// erases such a key and then a user left without keys, whatever it erased itself, even when it
// refuses a two-dimensional array; RemoveKey erases a user left without keys.
TEST_F(RemoveTest, TidiesKeysAndUsersLeftEmptyAsEachOperationDoes)
{
    // The whole tree before and after one call. RemoveKey and RemoveUser take no value, so their
    // rows carry the empty form, and an empty end means that alice herself is gone.
    struct Case {
        const char* name;
        scripted::Users start;
        Op op;
        Form form;
        std::vector<std::u16string> texts;
        CFRESULT result;
        scripted::Users end;
    } const cases[] = {
        {"string: the key stays without values", {{u"alice", {{u"color", {u"Blue"}}}}}, Op::remove, Form::one_string,
         {u"Blue"}, RESULT_OK, {{u"alice", {{u"color", {}}}}}},
        {"string: a key without values has nothing to remove", {{u"alice", {{u"color", {}}}}}, Op::remove,
         Form::one_string, {u"Blue"}, RESULT_NOT_FOUND, {{u"alice", {{u"color", {}}}}}},
        {"array: the last value takes the key and the user", {{u"alice", {{u"color", {u"Blue"}}}}}, Op::remove,
         Form::array, {u"Blue"}, RESULT_OK, {}},
        {"array: the last value takes the key only", {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"L"}}}}},
         Op::remove, Form::array, {u"Blue"}, RESULT_OK, {{u"alice", {{u"size", {u"L"}}}}}},
        {"array: nothing erased, nothing tidied", {{u"alice", {{u"color", {u"Blue"}}}}}, Op::remove, Form::array,
         {u"Red"}, RESULT_OK, {{u"alice", {{u"color", {u"Blue"}}}}}},
        {"array without elements: a key without values goes", {{u"alice", {{u"color", {}}, {u"size", {u"L"}}}}},
         Op::remove, Form::no_elements, {}, RESULT_OK, {{u"alice", {{u"size", {u"L"}}}}}},
        {"array without elements: then the user goes", {{u"alice", {{u"color", {}}}}}, Op::remove, Form::no_elements,
         {}, RESULT_OK, {}},
        {"array of unmatched values: a key without values goes", {{u"alice", {{u"color", {}}}}}, Op::remove,
         Form::array, {u"Blue"}, RESULT_OK, {}},
        {"two dimensions: refused, and still tidied", {{u"alice", {{u"color", {}}}}}, Op::remove, Form::two_dimensions,
         {u"x"}, RESULT_INVALID_ARG, {}},
        {"no bounds: refused, and still tidied", {{u"alice", {{u"color", {}}, {u"size", {u"L"}}}}}, Op::remove,
         Form::no_dimensions, {}, RESULT_INVALID_ARG, {{u"alice", {{u"size", {u"L"}}}}}},
        {"array of integers: refused before any tidying", {{u"alice", {{u"color", {}}}}}, Op::remove, Form::integers,
         {}, RESULT_INVALID_ARG, {{u"alice", {{u"color", {}}}}}},
        {"wrong type: refused before any tidying", {{u"alice", {{u"color", {}}}}}, Op::remove, Form::integer, {},
         RESULT_INVALID_ARG, {{u"alice", {{u"color", {}}}}}},
        {"RemoveKey: the only key takes the user", {{u"alice", {{u"color", {u"Blue"}}}}}, Op::remove_key, Form::empty,
         {}, RESULT_OK, {}},
        {"RemoveKey: one of two keys", {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"L"}}}}}, Op::remove_key,
         Form::empty, {}, RESULT_OK, {{u"alice", {{u"size", {u"L"}}}}}},
        {"RemoveKey: a key without values", {{u"alice", {{u"color", {}}}}}, Op::remove_key, Form::empty, {}, RESULT_OK,
         {}},
        {"RemoveUser: one of two users", {{u"alice", {{u"color", {u"Blue"}}}}, {u"bob", {{u"color", {u"Red"}}}}},
         Op::remove_user, Form::empty, {}, RESULT_OK, {{u"bob", {{u"color", {u"Red"}}}}}},
        {"RemoveUser: a user without keys", {{u"alice", {}}}, Op::remove_user, Form::empty, {}, RESULT_OK, {}},
    };
    // Tidying depends on how far the call gets. A wrong element type is refused before it, so
    // color stays without values; a wrong number of dimensions is refused but color still goes.
    // When color was the only key, alice goes as well; when size is there too, she stays with
    // size.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Component component = plant_with(c.start);
        Value value(c.form, c.texts);
        // All rows use capital letters for names stored in small ones, so each operation is also
        // shown to fold them. run passes on only the arguments that the operation takes.
        EXPECT_EQ(run(component, c.op, Str(u"Plant1"), Str(u"ALICE"), Str(u"COLOR"), value.get()), c.result);
        EXPECT_TRUE(store_is(component, c.end));
    }
}

// Names are folded before they are looked up, so a user or key that a data source delivered with
// capital letters is out of reach of all three, while any letter case reaches what Add made.
TEST_F(RemoveTest, ReachesFoldedNamesOnly)
{
    // Carol has a capital letter in the user name, so all three calls stop at the user. With dave
    // only the key has one: Remove and RemoveKey fail on the key, while RemoveUser finds him.
    const scripted::Users loaded = {{u"Carol", {{u"Color", {u"Blue"}}}}, {u"dave", {{u"Color", {u"Blue"}}}}};
    // The lines are those of the three calls together, in call order. User lines quote the name as
    // the caller spelled it. For dave's key, the first line quotes Color as given and the second
    // quotes the folded color.
    struct Case {
        const char16_t *user, *key;
        CFRESULT remove, remove_key, remove_user;
        std::vector<Line> lines;
    } const cases[] = {
        {u"Carol", u"Color", RESULT_NOT_FOUND, RESULT_NOT_FOUND, RESULT_NOT_FOUND,
         {{2, "CUserProfile::Remove, User Carol not found"},
          {2, "CUserProfile::RemoveKey, User Carol not found"},
          {2, "CUserProfile::RemoveUser, User Carol not found"}}},
        {u"dave", u"Color", RESULT_NOT_FOUND, RESULT_NOT_FOUND, RESULT_OK,
         {{2, "CUserProfile::Key, User Color not found"}, {2, "CUserProfile::RemoveKey, Key color not found"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(support::utf8(c.user));
        const Component component = plant_with(loaded);
        Value blue(Form::one_string, {u"Blue"});
        // The calls run from the narrowest to the widest. RemoveUser has to be last, because for
        // dave it succeeds and would leave the other two without a user to look in.
        EXPECT_EQ(component->Remove(Str(u"Plant1"), Str(c.user), Str(c.key), blue.get()), c.remove);
        EXPECT_EQ(component->RemoveKey(Str(u"Plant1"), Str(c.user), Str(c.key)), c.remove_key);
        EXPECT_EQ(component->RemoveUser(Str(u"Plant1"), Str(c.user)), c.remove_user);
        EXPECT_TRUE(traced(*trace, c.lines));
    }

    const Component component = plant_with({});
    Value blue(Form::one_string, {u"Blue"});
    // Both spellings reach the same user, so the second Add repeats a value already stored and
    // must still answer RESULT_OK.
    for (const char16_t* user : {u"Alice", u"alice"})
        ASSERT_EQ(component->Add(Str(u"Plant1"), Str(user), Str(u"Color"), blue.get()), RESULT_OK);
    // The second key keeps alice in the store once color is gone; without it RemoveKey would erase
    // her and the final RemoveUser would find nobody.
    ASSERT_EQ(component->Add(Str(u"Plant1"), Str(u"ALICE"), Str(u"Size"), blue.get()), RESULT_OK);
    // This takes the only value of color and leaves the key in place, which is what lets RemoveKey
    // find it on the next line.
    EXPECT_EQ(component->Remove(Str(u"plant1"), Str(u"ALICE"), Str(u"COLOR"), blue.get()), RESULT_OK);
    EXPECT_EQ(component->RemoveKey(Str(u"PLANT1"), Str(u"aLiCe"), Str(u"cOlOr")), RESULT_OK);
    EXPECT_TRUE(store_is(component, {{u"alice", {{u"size", {u"Blue"}}}}}));
    EXPECT_EQ(component->RemoveUser(Str(u"Plant1"), Str(u"ALICE")), RESULT_OK);
    EXPECT_TRUE(store_is(component, {}));
}

// A context outlives its last user: afterwards the user is what is not found, and Commit sends
// a root without entries.
TEST_F(RemoveTest, ContextStaysWhenItsLastUserIsGone)
{
    const Component component = plant_with({{u"alice", {{u"color", {u"Blue"}}}}});
    ASSERT_EQ(component->RemoveUser(Str(u"Plant1"), Str(u"alice")), RESULT_OK);
    CfVariant answer;
    (void)CfVariantInit(&answer);
    // The trace below names the user as missing, which shows that the lookup got past the context.
    EXPECT_EQ(component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &answer), RESULT_NOT_FOUND);
    EXPECT_EQ(component->RemoveUser(Str(u"Plant1"), Str(u"alice")), RESULT_NOT_FOUND);
    EXPECT_TRUE(traced(*trace, {{2, "CUserProfile::Read, User alice not found"},
                                {2, "CUserProfile::RemoveUser, User alice not found"}}));
    // This needs the context as well: store_is fails unless Commit answers RESULT_OK and makes one
    // Save, here with an empty tree.
    EXPECT_TRUE(store_is(component, {}));
}

}  // namespace
}  // namespace operations
