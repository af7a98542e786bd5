// Loading a context from what the data source's Load answers: the forms of the exchange shape
// that are imported, the answers that are not that shape (refused whole, nothing entered,
// nothing kept), and names stored exactly as they were delivered.
#include <gtest/gtest.h>

#include "exchange/tests/exchange_checks.h"

using namespace exchange_checks;

namespace {

const Users kUsers = {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}}, {u"bob", {{u"lang", {u"de"}}}}};

class LoadShapeTest : public support::ComponentTest {
protected:
    // Scripts the answer, initialises Plant1 and hands over the component. The result is checked
    // with EXPECT because ASSERT cannot be used in a function that returns a value, so after a
    // mismatch the test goes on with the component as it is.
    Component loaded(LoadShape shape, const Users& users, CFRESULT expected = RESULT_OK)
    {
        control().script.load_shape = shape;
        control().script.load_tree = users;
        auto component = support::create_component();
        EXPECT_EQ(component->Initialize(Str(u"Plant1")), expected);
        return component;
    }
};

// Every ill-formed answer is refused as a whole: RESULT_FAIL, no context of that name (also
// when one existed before), no plug-in reference and nothing of the answer kept.
TEST_F(LoadShapeTest, AnswerThatIsNotTheExchangeShapeIsRefused)
{
    struct Case {
        const char* what;
        LoadShape shape;
    };
    // The faults lie at the root, at a user and at a key. The deeper ones are met only after the
    // levels above were accepted, so they also show that a partly read tree is not entered.
    const Case cases[] = {
        {"empty variant", LoadShape::empty_variant},
        {"integer at the root", LoadShape::integer_root},
        {"null interface pointer at the root", LoadShape::null_root},
        {"root refuses the map interface", LoadShape::root_refuses_map},
        {"root's GetCount fails", LoadShape::root_count_fails},
        {"root's GetNameAt fails", LoadShape::root_name_fails},
        {"a user's value is a string", LoadShape::user_not_map},
        {"a user's object refuses the map interface", LoadShape::user_refuses_map},
        {"a key's value is an integer", LoadShape::key_not_map},
        {"a key's GetCount fails", LoadShape::key_count_fails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(replacing ? "replacing a context" : "new context");
            control().reset();
            auto component = support::create_component();
            if (replacing) {
                control().script.load_shape = LoadShape::tree;
                control().script.load_tree = kUsers;
                ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
            }
            control().script.load_shape = c.shape;
            control().script.load_tree = kUsers;
            EXPECT_EQ(component->Initialize(Str(u"Plant1")), RESULT_FAIL);
            // Also 0 in the replacing round: the new plug-in goes with the refused answer, and the
            // old one went with the context that was dropped before Load.
            EXPECT_EQ(control().live_instances.load(), 0);
            EXPECT_EQ(control().live_answer_objects.load(), 0) << "every object of the answer was released";
            EXPECT_TRUE(context_absent(*component, *trace, u"Plant1"));
        }
    }
}

TEST_F(LoadShapeTest, RootUnderEitherInterfaceTagIsImported)
{
    struct Case {
        const char* what;
        LoadShape shape;
    };
    // The tag and the by-reference form decide only how the root is reached. The same users must
    // be saved in all three cases.
    const Case cases[] = {{"tag 0x19", LoadShape::tree}, {"tag 0x35", LoadShape::object_tag_root},
                          {"tag 0x19 by reference", LoadShape::byref_root}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control().reset();
        auto component = loaded(c.shape, kUsers);
        EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", kUsers));
    }
}

TEST_F(LoadShapeTest, RootByReferenceStaysTheDataSourcesOwn)
{
    auto component = loaded(LoadShape::byref_root, kUsers);
    // The scripted source keeps its own pointer to the root. AddRef returns the new count, so 2
    // means that one reference existed before. A reference kept by the import would give 3, and
    // the count would be too low if the import had released the source's own.
    ASSERT_NE(control().kept, nullptr);
    // The source's one reference is all there is: the component took none away and kept none.
    EXPECT_EQ(control().kept->AddRef(), 2u);
    EXPECT_EQ(control().kept->Release(), 1u);
}

TEST_F(LoadShapeTest, EmptyLevelsAreKept)
{
    // One user without keys, one key without values, and a filled user beside them. The empty
    // entries must appear in the save and not be dropped as if they were absent.
    const Users users = {{u"nokeys", {}}, {u"novalues", {{u"color", {}}}}, {u"full", {{u"size", {u"L"}}}}};
    auto component = loaded(LoadShape::tree, users);
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", users));

    trace->clear();
    cf::unique_variant value;
    EXPECT_EQ(component->Read(Str(u"Plant1"), Str(u"novalues"), Str(u"color"), value.get()), RESULT_NOT_FOUND);
    EXPECT_TRUE(traced_once(*trace, 2, "CUserProfile::Read, Value is empty"));
    // Both Reads return RESULT_NOT_FOUND, so only the trace tells a key without values from a
    // missing key. The trace need not be cleared in between because the two messages differ and
    // each is counted by itself.
    EXPECT_EQ(component->Read(Str(u"Plant1"), Str(u"nokeys"), Str(u"color"), value.get()), RESULT_NOT_FOUND);
    EXPECT_TRUE(traced_once(*trace, 2, "CUserProfile::Read, Key color not found"));

    cf::unique_variant profile;
    ASSERT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"nokeys"), profile.get()), RESULT_OK);
    ASSERT_EQ(profile.vt(), CF_VT_UNKNOWN);
    // Starts at a value that cannot be the answer, so the 0 checked below must have been written
    // by GetCount. A user without keys gives a map object with no entries, not an error.
    uint32_t count = 99;
    cf::com_ptr<ICfMapStringToVariant> map;
    ASSERT_EQ(static_cast<ICfUnknown*>(profile->v.unk)->QueryInterface(&IID_ICfMapStringToVariant, map.put_void()),
              RESULT_OK);
    EXPECT_EQ(map->GetCount(&count), RESULT_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(LoadShapeTest, RootWithoutEntriesGivesAContextWithoutUsers)
{
    auto component = loaded(LoadShape::tree, {});
    // A root with no entries is still a well-formed answer, so the context exists, unlike after
    // the refused shapes.
    EXPECT_TRUE(context_present(*component, *trace, u"Plant1"));
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", {}));
}

TEST_F(LoadShapeTest, RepeatedUserKeepsItsLastOccurrence)
{
    // The keys delivered with the second occurrence of the user. The later occurrence replaces the
    // whole user and is not merged into it: alice first has color and size L, then only size XL,
    // so color must be gone.
    control().script.load_tree2 = {{u"size", {u"XL"}}};
    auto component = loaded(LoadShape::repeated_names, kUsers);
    Users expected = kUsers;
    expected[u"alice"] = {{u"size", {u"XL"}}};
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", expected));
}

// Loading does not fold: names with capitals are stored as delivered, and the operations, which
// fold what they are given, do not reach them.
TEST_F(LoadShapeTest, NamesAreStoredAsDelivered)
{
    const Users users = {{u"Alice", {{u"Color", {u"Blue"}}}}, {u"bob", {{u"Size", {u"L"}}, {u"lang", {u"De", u"de"}}}}};
    auto component = loaded(LoadShape::tree, users);
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", users));

    struct Case {
        const char16_t* user;
        const char16_t* key;
        const char* message;
    };
    // The messages name the folded form, which shows where the search ends. Alice is looked up as
    // alice, but only Alice is stored, so the user is missing. BOB becomes bob and is found; the
    // search then fails at size, because the key was stored as Size.
    const Case cases[] = {
        {u"Alice", u"Color", "CUserProfile::Read, User alice not found"},
        {u"alice", u"color", "CUserProfile::Read, User alice not found"},
        {u"bob", u"Size", "CUserProfile::Read, Key size not found"},
        {u"BOB", u"size", "CUserProfile::Read, Key size not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(support::utf8(c.user) + "/" + support::utf8(c.key));
        trace->clear();
        cf::unique_variant value;
        EXPECT_EQ(component->Read(Str(u"Plant1"), Str(c.user), Str(c.key), value.get()), RESULT_NOT_FOUND);
        EXPECT_TRUE(traced_once(*trace, 2, c.message));
    }
    // Values keep their case, and differ by it.
    cf::unique_variant value;
    ASSERT_EQ(component->Read(Str(u"Plant1"), Str(u"BOB"), Str(u"LANG"), value.get()), RESULT_OK);
    EXPECT_EQ(support::strings_of(*value.get()), (std::vector<std::u16string>{u"De", u"de"}));

    // What the operations add goes under the folded names, beside the delivered ones.
    CfVariant red = support::string_variant(u"Red");
    EXPECT_EQ(component->Add(Str(u"Plant1"), Str(u"Alice"), Str(u"Color"), &red), RESULT_OK);
    (void)CfVariantClear(&red);
    Users expected = users;
    // The save now has three users: Alice as loaded with Color Blue, alice from the Add with color
    // Red, and bob.
    expected[u"alice"][u"color"] = {u"Red"};
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", expected));
}

}  // namespace
