// What every profile operation reports when its arguments do not lead to a value: empty names,
// contexts, users and keys that are not there, null addresses, and the order of those checks.
// Each row also proves that the store, the caller's variant and the lock are as they were.
#include <optional>

#include "module/tests/operations_support.h"

namespace operations {
namespace {

using support::Str;

// A name argument: null, or a framework string of exactly these units (a zero unit included).
class Name {
public:
    // No text leaves the handle null; an empty text asks for a string of length 0, so rows can
    // tell the two apart. The length is passed explicitly, which keeps units after a zero.
    Name(const std::optional<std::u16string>& text)  // NOLINT: table rows read naturally
    {
        if (text) (void)CfCreateCFSTRfromWCHAR(text->data(), static_cast<int32_t>(text->size()), s_.put());
    }
    // The handle still belongs to this object. A temporary Name in a call's argument list lives
    // until the whole expression ends, so the handle is good for the length of the call.
    operator CFSTR() const noexcept { return s_.get(); }  // NOLINT

private:
    cf::unique_string s_;
};

const std::optional<std::u16string> kNull;
// The count 2 is needed: without it the constructor would stop at the leading zero and make an
// empty text, the same as the row with length 0.
const std::u16string kZeroFirst(u"\0x", 2);  // folds to the empty text

// Names are in lower case because the store is compared in its folded form.
const scripted::Users kAliceBlue = {{u"alice", {{u"color", {u"Blue"}}}}};

bool takes_output(Op op)
{
    return op == Op::read || op == Op::read_all;
}
// Together with takes_output this splits the operations into three groups: those given a variant
// to fill, those given one to read, and the rest, which get a null argument from run_row.
bool takes_value(Op op)
{
    return op == Op::add || op == Op::update || op == Op::remove;
}

class MessagesTest : public OperationTest {
protected:
    // Runs one row against Plant1 holding alice/color/Blue and checks what every row shares.
    void run_row(Op op, const std::optional<std::u16string>& context, const std::optional<std::u16string>& user,
                 const std::optional<std::u16string>& key, Form form, CFRESULT result, const std::vector<Line>& lines)
    {
        // Each row gets a component of its own, so a row that changed the store could not
        // influence the next one.
        const Component component = plant_with(kAliceBlue);
        PrefilledOutput output;
        // Green is not in the store. A row that wrongly stored it would fail the store check, and
        // a Remove that gets as far as the value reports Green as not found.
        Value value(form, {u"Green"});
        CfVariant* argument = takes_output(op) ? output.get() : (takes_value(op) ? value.get() : nullptr);
        EXPECT_EQ(run(component, op, Name(context), Name(user), Name(key), argument), result);
        // The trace is compared before the checks below call into the component again. The same
        // holds for the order of the last two: store_is sends a Save, which some tests count.
        EXPECT_TRUE(traced(*trace, lines));
        // Meaningful for Read and ReadAll, which receive this variant; for the other operations it
        // holds because the variant was never passed.
        EXPECT_TRUE(output.untouched());
        EXPECT_TRUE(lock_is_free(component));
        EXPECT_TRUE(store_is(component, kAliceBlue));
    }
};

// Names are checked before the lock is taken and before the context is looked at: the context
// in these rows was never entered, and still the empty name is what is reported.
TEST_F(MessagesTest, EmptyNamesAreRefusedBeforeTheContextIsLookedAt)
{
    // The name that is not under test is valid in the rows for Read, Add, Update, Remove and
    // RemoveKey, so the refusal can only come from the empty one. Add's message carries no
    // operation name, unlike the others.
    struct Case {
        Op op;
        std::optional<std::u16string> user, key;
        const char* message;
    } const cases[] = {
        {Op::read, kNull, u"color", "CUserProfile::Read, User or Key is empty"},
        {Op::read, u"", u"color", "CUserProfile::Read, User or Key is empty"},
        {Op::read, kZeroFirst, u"color", "CUserProfile::Read, User or Key is empty"},
        {Op::read, u"alice", kNull, "CUserProfile::Read, User or Key is empty"},
        {Op::read, u"alice", u"", "CUserProfile::Read, User or Key is empty"},
        {Op::add, kNull, u"color", "User or Key is empty"},
        {Op::add, u"alice", u"", "User or Key is empty"},
        {Op::add, u"alice", kZeroFirst, "User or Key is empty"},
        {Op::update, u"", u"color", "CUserProfile::Update, User or Key is empty"},
        {Op::update, u"alice", kNull, "CUserProfile::Update, User or Key is empty"},
        {Op::remove, kNull, u"color", "CUserProfile::Remove, User or Key is empty"},
        {Op::remove, u"alice", u"", "CUserProfile::Remove, User or Key is empty"},
        {Op::remove_key, u"", u"color", "CUserProfile::RemoveKey, User or Key is empty"},
        {Op::remove_key, u"alice", kNull, "CUserProfile::RemoveKey, User or Key is empty"},
        {Op::remove_user, kNull, kNull, "CUserProfile::RemoveUser, User is empty"},
        {Op::remove_user, u"", kNull, "CUserProfile::RemoveUser, User is empty"},
        {Op::remove_user, kZeroFirst, kNull, "CUserProfile::RemoveUser, User is empty"},
        {Op::read_all, kNull, kNull, "CUserProfile::ReadAll, User is empty"},
        {Op::read_all, u"", kNull, "CUserProfile::ReadAll, User is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.op)) + ": " + c.message);
        // Looking at the context first would answer RESULT_NOT_FOUND for Nowhere. The value is an
        // acceptable string, so it cannot be the cause of RESULT_INVALID_ARG either.
        run_row(c.op, u"Nowhere", c.user, c.key, Form::one_string, RESULT_INVALID_ARG, {{2, c.message}});
    }
}

TEST_F(MessagesTest, CommitRefusesAnEmptyContextBeforeItLooksAtTheDataSource)
{
    for (const auto& context : {kNull, std::optional<std::u16string>(u"")}) {
        SCOPED_TRACE(context ? "length 0" : "null");
        trace->clear();
        // This component has no data source, so it has two reasons to refuse. Getting the message
        // about the empty name shows which check comes first.
        const Component never_initialized = support::create_component();
        EXPECT_EQ(never_initialized->Commit(Name(context)), RESULT_INVALID_ARG);
        EXPECT_TRUE(traced(*trace, {{2, "CUserProfile::Commit, SystemContext is empty"}}));
        // Removes the line just checked, so that run_row, which repeats the call on a component
        // with a working data source, compares only its own lines.
        trace->clear();
        run_row(Op::commit, context, kNull, kNull, Form::empty, RESULT_INVALID_ARG,
                {{2, "CUserProfile::Commit, SystemContext is empty"}});
    }
    const Component never_initialized = support::create_component();
    trace->clear();
    const std::size_t saves = control().calls_of(scripted::Call::Kind::save).size();
    // With a name given, the missing data source is reported. Plant1 was never entered here
    // either, yet the answer is not RESULT_NOT_FOUND, so the data source is checked before the
    // context is looked up.
    EXPECT_EQ(never_initialized->Commit(Str(u"Plant1")), RESULT_INVALID_ARG);
    EXPECT_TRUE(traced(*trace, {{2, "CUserProfile::Commit, UserProfileDatasource is not initilalized"}}));
    EXPECT_EQ(control().calls_of(scripted::Call::Kind::save).size(), saves);
}

// Each operation names what it did not find in its own words and shows the name in its own
// form: Read folds the user and the key, Remove shows the key as passed under a message that
// says "Key, User", RemoveKey folds only the key. Update reports what RemoveKey reports.
TEST_F(MessagesTest, WhatIsNotFoundIsReportedInEachOperationsOwnForm)
{
    // A null or empty context is not refused in advance like an empty user or key. It is looked up
    // and missed, and its empty name leaves two spaces in the message.
    struct Case {
        Op op;
        std::optional<std::u16string> context, user, key;
        Form form;
        // The level is 2 when a context, user or key is missing and 3 when only the value is. That
        // row passes ALICE and COLOR and still gets as far as the value, so both were found by
        // their folded names.
        Line line;
    } const cases[] = {
        {Op::read, u"PlantX", u"alice", u"color", Form::one_string, {2, "CUserProfile::Read, Context PlantX not found"}},
        {Op::read, kNull, u"alice", u"color", Form::one_string, {2, "CUserProfile::Read, Context  not found"}},
        {Op::read, u"Plant1", u"BOB", u"color", Form::one_string, {2, "CUserProfile::Read, User bob not found"}},
        {Op::read, u"Plant1", u"ALICE", u"SIZE", Form::one_string, {2, "CUserProfile::Read, Key size not found"}},
        {Op::add, u"PlantX", u"alice", u"color", Form::one_string, {2, "CUserProfile::Add, Context PlantX not found"}},
        {Op::add, u"", u"alice", u"color", Form::one_string, {2, "CUserProfile::Add, Context  not found"}},
        {Op::update, u"PlantX", u"alice", u"color", Form::one_string, {2, "CUserProfile::RemoveKey, Context PlantX not found"}},
        {Op::update, u"Plant1", u"BOB", u"color", Form::one_string, {2, "CUserProfile::RemoveKey, User BOB not found"}},
        {Op::update, u"Plant1", u"ALICE", u"SIZE", Form::one_string, {2, "CUserProfile::RemoveKey, Key size not found"}},
        {Op::remove, u"PlantX", u"alice", u"color", Form::one_string, {2, "CUserProfile::Remove, Context PlantX not found"}},
        {Op::remove, u"Plant1", u"BOB", u"color", Form::one_string, {2, "CUserProfile::Remove, User BOB not found"}},
        {Op::remove, u"Plant1", u"ALICE", u"SIZE", Form::one_string, {2, "CUserProfile::Key, User SIZE not found"}},
        {Op::remove, u"Plant1", u"ALICE", u"COLOR", Form::one_string, {3, "CUserProfile::Remove, Value Green not found"}},
        {Op::remove_key, u"PlantX", u"alice", u"color", Form::empty, {2, "CUserProfile::RemoveKey, Context PlantX not found"}},
        {Op::remove_key, u"Plant1", u"BOB", u"color", Form::empty, {2, "CUserProfile::RemoveKey, User BOB not found"}},
        {Op::remove_key, u"Plant1", u"ALICE", u"SIZE", Form::empty, {2, "CUserProfile::RemoveKey, Key size not found"}},
        {Op::remove_user, u"PlantX", u"alice", kNull, Form::empty, {2, "CUserProfile::RemoveUser, Context PlantX not found"}},
        {Op::remove_user, u"Plant1", u"BOB", kNull, Form::empty, {2, "CUserProfile::RemoveUser, User BOB not found"}},
        {Op::read_all, u"PlantX", u"alice", kNull, Form::empty, {2, "CUserProfile::ReadAll, Context PlantX not found"}},
        {Op::read_all, u"Plant1", u"BOB", kNull, Form::empty, {2, "CUserProfile::ReadAll, User BOB not found"}},
        {Op::commit, u"PlantX", kNull, kNull, Form::empty, {2, "CUserProfile::Commit, Context PlantX not found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.op)) + ": " + c.line.message);
        // Taken before the component is planted, so the difference below covers planting, the
        // operation and the store check together.
        const std::size_t saves = control().calls_of(scripted::Call::Kind::save).size();
        run_row(c.op, c.context, c.user, c.key, c.form, RESULT_NOT_FOUND, {c.line});
        // For the Commit row this also shows that nothing is sent to a data source when the
        // context is unknown.
        EXPECT_EQ(control().calls_of(scripted::Call::Kind::save).size(), saves + 1) << "only the Save of the store check";
    }
}

// The value is examined last: a value that would be refused does not hide a missing context,
// user or key.
TEST_F(MessagesTest, TheValueIsCheckedAfterContextUserAndKey)
{
    // For each operation the rows move the missing part along, from the context towards the key,
    // and end with a row where all names are found. Only that last row may report the value.
    struct Case {
        Op op;
        std::optional<std::u16string> context, user, key;
        Line line;
        CFRESULT result;
    } const cases[] = {
        {Op::add, u"PlantX", u"alice", u"color", {2, "CUserProfile::Add, Context PlantX not found"}, RESULT_NOT_FOUND},
        {Op::add, u"Plant1", u"alice", u"color", {2, "Wrong value type, only CCfString or array of CCfString allowed"},
         RESULT_INVALID_ARG},
        {Op::remove, u"PlantX", u"alice", u"color", {2, "CUserProfile::Remove, Context PlantX not found"}, RESULT_NOT_FOUND},
        {Op::remove, u"Plant1", u"Bob", u"color", {2, "CUserProfile::Remove, User Bob not found"}, RESULT_NOT_FOUND},
        {Op::remove, u"Plant1", u"alice", u"Size", {2, "CUserProfile::Key, User Size not found"}, RESULT_NOT_FOUND},
        {Op::remove, u"Plant1", u"alice", u"color",
         {2, "CUserProfile::Remove, Wrong value type, only CCfString or array of CCfString allowed"}, RESULT_INVALID_ARG},
        {Op::update, u"PlantX", u"alice", u"color", {2, "CUserProfile::RemoveKey, Context PlantX not found"}, RESULT_NOT_FOUND},
        {Op::update, u"Plant1", u"Bob", u"color", {2, "CUserProfile::RemoveKey, User Bob not found"}, RESULT_NOT_FOUND},
        {Op::update, u"Plant1", u"alice", u"Size", {2, "CUserProfile::RemoveKey, Key size not found"}, RESULT_NOT_FOUND},
        {Op::update, u"Plant1", u"alice", u"color", {2, "Wrong value type, only CCfString or array of CCfString allowed"},
         RESULT_INVALID_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.op)) + ": " + c.line.message);
        // An integer is refused by every operation here that takes a value. For Update, the store
        // check in run_row also requires that Blue is still there after the refusal, so a bad
        // value must not cost the key its old values.
        run_row(c.op, c.context, c.user, c.key, Form::integer, c.result, {c.line});
    }
}

// A null address for the output or the value is refused right after the names, untraced: even
// for a context that was never entered, and never before an empty name.
TEST_F(MessagesTest, NullValueOrOutputAddressIsRefusedAfterTheNames)
{
    // For each operation, the row with PlantX shows that the null address is noticed before the
    // context is looked up, and the row with an empty user shows that the names come earlier
    // still.
    struct Case {
        Op op;
        std::optional<std::u16string> context, user;
        CFRESULT result;
        // Empty for RESULT_NULL_POINTER, where the trace must hold no line at all.
        std::vector<Line> lines;
    } const cases[] = {
        {Op::read, u"Plant1", u"alice", RESULT_NULL_POINTER, {}},
        {Op::read, u"PlantX", u"alice", RESULT_NULL_POINTER, {}},
        {Op::read, u"PlantX", u"", RESULT_INVALID_ARG, {{2, "CUserProfile::Read, User or Key is empty"}}},
        {Op::add, u"Plant1", u"alice", RESULT_NULL_POINTER, {}},
        {Op::add, u"PlantX", u"alice", RESULT_NULL_POINTER, {}},
        {Op::add, u"Plant1", kNull, RESULT_INVALID_ARG, {{2, "User or Key is empty"}}},
        {Op::update, u"Plant1", u"alice", RESULT_NULL_POINTER, {}},
        {Op::update, u"PlantX", u"alice", RESULT_NULL_POINTER, {}},
        {Op::update, u"Plant1", u"", RESULT_INVALID_ARG, {{2, "CUserProfile::Update, User or Key is empty"}}},
        {Op::remove, u"Plant1", u"alice", RESULT_NULL_POINTER, {}},
        {Op::remove, u"PlantX", u"alice", RESULT_NULL_POINTER, {}},
        {Op::remove, u"Plant1", kNull, RESULT_INVALID_ARG, {{2, "CUserProfile::Remove, User or Key is empty"}}},
        {Op::read_all, u"Plant1", u"alice", RESULT_NULL_POINTER, {}},
        {Op::read_all, u"PlantX", u"alice", RESULT_NULL_POINTER, {}},
        {Op::read_all, u"Plant1", u"", RESULT_INVALID_ARG, {{2, "CUserProfile::ReadAll, User is empty"}}},
    };
    for (const Case& c : cases) {
        // The context and user are part of the label because several rows share one operation;
        // value_or makes a null name visible.
        SCOPED_TRACE(std::string(name_of(c.op)) + " " + support::utf8(c.context.value_or(u"(null)")) + " " +
                     support::utf8(c.user.value_or(u"(null)")));
        // The steps of run_row are repeated here because it always hands over a real variant to
        // operations that take one.
        const Component component = plant_with(kAliceBlue);
        // The null stands for the output address in Read and ReadAll and for the value in Add,
        // Update and Remove. The key is valid, so it cannot cause the refusal.
        EXPECT_EQ(run(component, c.op, Name(c.context), Name(c.user), Str(u"color"), nullptr), c.result);
        EXPECT_TRUE(traced(*trace, c.lines));
        EXPECT_TRUE(lock_is_free(component));
        EXPECT_TRUE(store_is(component, kAliceBlue));
    }
}

// Variants no caller should make: the component refuses them as values of the wrong type,
// without touching what they point at and without changing the store.
TEST_F(MessagesTest, MalformedValuesAreRefusedWithoutHarm)
{
    // Gives the by-reference row an address that can be read but holds a null array. That is one
    // step further than the row whose address itself is null.
    CfSafeArray* null_array = nullptr;
    // The rows pair a tag with a payload that does not fit it, or use a tag the operations do not
    // accept. They are set by hand because Value builds its variants from a Form.
    struct Case {
        const char* name;
        uint16_t vt;
        void* payload;
    } const cases[] = {
        {"array tag with a null array", CF_VT_STRING | CF_VT_ARRAY, nullptr},
        {"array by reference with a null address", CF_VT_STRING | CF_VT_ARRAY | CF_VT_BYREF, nullptr},
        {"array by reference to a null array", CF_VT_STRING | CF_VT_ARRAY | CF_VT_BYREF, &null_array},
        {"string by reference with a null address", CF_VT_STRING | CF_VT_BYREF, nullptr},
        {"unsupported tag", 0x0007, nullptr},
        {"unsupported element type", 0x2007, nullptr},
        {"interface tag with a null pointer", CF_VT_UNKNOWN, nullptr},
    };
    // Add and Update share one message without an operation name; Remove puts its own name in
    // front.
    struct Expected {
        Op op;
        const char* message;
    } const operations[] = {
        {Op::add, "Wrong value type, only CCfString or array of CCfString allowed"},
        {Op::update, "Wrong value type, only CCfString or array of CCfString allowed"},
        {Op::remove, "CUserProfile::Remove, Wrong value type, only CCfString or array of CCfString allowed"},
    };
    for (const Case& c : cases) {
        for (const Expected& e : operations) {
            SCOPED_TRACE(std::string(name_of(e.op)) + ": " + c.name);
            const Component component = plant_with(kAliceBlue);
            CfVariant value;
            (void)CfVariantInit(&value);
            value.vt = c.vt;
            // All payloads go in through the byref member. The members share storage, so the
            // component sees the same pointer whether the tag makes it read an array, a string or
            // an interface.
            value.v.byref = c.payload;
            EXPECT_EQ(run(component, e.op, Str(u"Plant1"), Str(u"alice"), Str(u"color"), &value), RESULT_INVALID_ARG);
            // The caller's variant must come back with the same tag and the same pointer, so a
            // refused value is neither cleared nor replaced.
            EXPECT_EQ(value.vt, c.vt);
            EXPECT_EQ(value.v.byref, c.payload);
            EXPECT_TRUE(traced(*trace, {{2, e.message}}));
            EXPECT_TRUE(lock_is_free(component));
            // Matters most for Update, which replaces a key's values: after the refusal Blue must
            // still be stored.
            EXPECT_TRUE(store_is(component, kAliceBlue));
        }
    }
}

}  // namespace
}  // namespace operations
