// ReadAll: one user's whole profile as map objects that the caller owns, a snapshot independent
// of the store and of every other answer.
#include "module/tests/operations_support.h"

namespace operations {
namespace {

using support::Str;

// The loaded tree gives alice two keys, one of them with two values, so that the order of keys and
// of values can both be checked. Bob shares the key name color, so a value of his in alice's
// answer would show at once.
class ReadAllTest : public OperationTest {
protected:
    const scripted::Users start = {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}},
                                   {u"bob", {{u"color", {u"Green"}}}}};
};

TEST_F(ReadAllTest, HandsOutTheUsersKeysAndValuesAsMapObjects)
{
    // plant_with clears the trace after loading, so the empty trace expected below speaks of the
    // ReadAll calls alone.
    const Component component = plant_with(start);
    for (const char16_t* user : {u"alice", u"Alice", u"ALICE"}) {
        SCOPED_TRACE(support::utf8(user));
        CfVariant profile;
        (void)CfVariantInit(&profile);
        ASSERT_EQ(component->ReadAll(Str(u"PLANT1"), Str(user), &profile), RESULT_OK);
        // The expected names stay in the stored spelling however the request spells the user:
        // ALICE is answered with color and size, just as alice is.
        EXPECT_TRUE(profile_is(profile, start.at(u"alice")));
        (void)CfVariantClear(&profile);
    }
    EXPECT_TRUE(traced(*trace, {}));
    // store_is commits the context, so it comes after the trace has been checked.
    EXPECT_TRUE(store_is(component, start)) << "ReadAll changes nothing";
}

// The one object answers all three map identifiers with the same pointer, each with a
// reference of its own.
TEST_F(ReadAllTest, ProfileObjectAnswersTheMapInterfaces)
{
    const Component component = plant_with(start);
    CfVariant profile;
    (void)CfVariantInit(&profile);
    ASSERT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"alice"), &profile), RESULT_OK);
    // The tag is asserted rather than expected, because the cast below would take any other
    // payload for an interface pointer.
    ASSERT_EQ(profile.vt, CF_VT_UNKNOWN);
    auto* object = static_cast<ICfUnknown*>(profile.v.unk);
    // Each QueryInterface adds a reference that is released in the same round, so the count is
    // back where it started when the loop ends.
    for (const CfGuid* iid : {&IID_ICfUnknown, &IID_ICfArrayVariant, &IID_ICfMapStringToVariant}) {
        void* out = nullptr;
        ASSERT_EQ(object->QueryInterface(iid, &out), RESULT_OK);
        EXPECT_EQ(out, static_cast<void*>(object));
        static_cast<ICfUnknown*>(out)->Release();
    }
    // AddRef answers the new count: one held by the variant plus this one makes 2. The Release
    // that follows takes it back, so that clearing the variant drops the last reference.
    EXPECT_EQ(object->AddRef(), 2u) << "the caller's variant holds the only reference";
    object->Release();
    (void)CfVariantClear(&profile);
}

TEST_F(ReadAllTest, EmptyPlacesAreEmptyMaps)
{
    // The tree to load, whether color then loses its only value through Remove, and the keys that
    // ReadAll should show for alice.
    struct Case {
        const char* name;
        scripted::Users loaded;
        bool remove_last_value;
        scripted::Keys profile;
    } const cases[] = {
        {"a user without keys", {{u"alice", {}}}, false, {}},
        {"a key without values", {{u"alice", {{u"color", {}}, {u"size", {u"L"}}}}}, false, {{u"color", {}}, {u"size", {u"L"}}}},
        {"a key that lost its last value", {{u"alice", {{u"color", {u"Blue"}}}}}, true, {{u"color", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Component component = plant_with(c.loaded);
        // The one-string form is needed here: it keeps the emptied key, while the array form would
        // erase the key and then alice with it.
        if (c.remove_last_value) {
            Value blue(Form::one_string, {u"Blue"});
            ASSERT_EQ(component->Remove(Str(u"Plant1"), Str(u"alice"), Str(u"color"), blue.get()), RESULT_OK);
        }
        CfVariant profile;
        (void)CfVariantInit(&profile);
        EXPECT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"alice"), &profile), RESULT_OK);
        // A key without values must appear as an entry with an empty map. In the third case color
        // loses Blue and the profile is still color with nothing in it, not a profile without
        // keys.
        EXPECT_TRUE(profile_is(profile, c.profile));
        (void)CfVariantClear(&profile);
    }
}

// Unlike Read, ReadAll releases what the caller's variant held, and the tree it hands out is
// gone once the caller clears the variant.
TEST_F(ReadAllTest, ReleasesWhatTheOutputHeldAndTheCallerReleasesTheTree)
{
    const Component component = plant_with(start);
    // Counted after planting, so that the strings the store holds are part of the baseline and
    // only those of the variant and the answer can move the number.
    const uint32_t strings = CfDebugLiveStrings();
    CfVariant profile = support::string_variant(u"held before");
    // Shows that the counter sees the string held beforehand; without this, the final comparison
    // could pass on a counter that misses it.
    ASSERT_EQ(CfDebugLiveStrings(), strings + 1);
    ASSERT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"alice"), &profile), RESULT_OK);
    EXPECT_TRUE(profile_is(profile, start.at(u"alice")));
    (void)CfVariantClear(&profile);
    // One string left over, whether the earlier text or a name inside the tree, would make the
    // count at least one higher than the baseline.
    EXPECT_EQ(CfDebugLiveStrings(), strings) << "the earlier string and the whole tree are released";
}

TEST_F(ReadAllTest, TwoAnswersAreIndependentSnapshots)
{
    const Component component = plant_with(start);
    CfVariant first, second;
    (void)CfVariantInit(&first);
    (void)CfVariantInit(&second);
    ASSERT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"alice"), &first), RESULT_OK);
    Value green(Form::one_string, {u"Green"});
    // Added between the two reads, so the first answer has Blue and Red under color and the second
    // Blue, Green and Red.
    ASSERT_EQ(component->Add(Str(u"Plant1"), Str(u"alice"), Str(u"color"), green.get()), RESULT_OK);
    ASSERT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"alice"), &second), RESULT_OK);
    // Both answers are still held here, so different pointers do mean different objects and not an
    // address used again.
    EXPECT_NE(first.v.unk, second.v.unk);
    EXPECT_TRUE(profile_is(first, start.at(u"alice"))) << "later changes do not show in an earlier answer";
    scripted::Keys grown = start.at(u"alice");
    grown[u"color"].insert(u"Green");
    EXPECT_TRUE(profile_is(second, grown));
    (void)CfVariantClear(&first);
    EXPECT_TRUE(profile_is(second, grown)) << "clearing one answer leaves the other intact";
    // With alice gone from the store, the second answer can be right only if its names and values
    // are its own.
    ASSERT_EQ(component->RemoveUser(Str(u"Plant1"), Str(u"alice")), RESULT_OK);
    EXPECT_TRUE(profile_is(second, grown)) << "the answer holds nothing of the store";
    (void)CfVariantClear(&second);
}

// Users that hold a key of the same name, loaded or added, each get that name as a string of
// their own answer's, and a change to one user's key leaves the others' as they were.
TEST_F(ReadAllTest, KeysOfTheSameNameAnswerEachUserAlone)
{
    const Component component = plant_with(start);
    Value red(Form::one_string, {u"Red"});
    ASSERT_EQ(component->Add(Str(u"Plant1"), Str(u"carol"), Str(u"COLOR"), red.get()), RESULT_OK);
    ASSERT_EQ(component->Add(Str(u"Plant1"), Str(u"dave"), Str(u"Color"), red.get()), RESULT_OK);
    // color is bob's only key, so this erases bob too, and the Add that follows makes both the
    // user and the key anew.
    ASSERT_EQ(component->RemoveKey(Str(u"Plant1"), Str(u"bob"), Str(u"color")), RESULT_OK);
    ASSERT_EQ(component->Add(Str(u"Plant1"), Str(u"bob"), Str(u"color"), red.get()), RESULT_OK);
    const scripted::Keys red_color = {{u"color", {u"Red"}}};
    for (const char16_t* user : {u"alice", u"bob", u"carol", u"dave"}) {
        SCOPED_TRACE(support::utf8(user));
        CfVariant profile;
        (void)CfVariantInit(&profile);
        ASSERT_EQ(component->ReadAll(Str(u"Plant1"), Str(user), &profile), RESULT_OK);
        EXPECT_TRUE(profile_is(profile, std::u16string(user) == u"alice" ? start.at(u"alice") : red_color));
        (void)CfVariantClear(&profile);
    }
    // Carol loses her only key and so drops out of the expected tree, while bob and dave keep a
    // key of the same name.
    ASSERT_EQ(component->RemoveKey(Str(u"Plant1"), Str(u"carol"), Str(u"color")), RESULT_OK);
    EXPECT_TRUE(store_is(component, {{u"alice", start.at(u"alice")}, {u"bob", red_color}, {u"dave", red_color}}));
}

// An output variant that the core library cannot clear keeps its content, and the caller hears
// the core library's refusal rather than success.
TEST_F(ReadAllTest, OutputThatCannotBeClearedKeepsItsContent)
{
    const Component component = plant_with(start);
    {
        SCOPED_TRACE("an unsupported type tag");
        CfVariant profile;
        (void)CfVariantInit(&profile);
        // The number in the payload is a marker: it shows that the refused call wrote neither the
        // tag nor the content. It owns nothing, so this variant needs no clearing.
        profile.vt = 0x0007;
        profile.v.i8 = 0x1234;
        EXPECT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"alice"), &profile), RESULT_INVALID_ARG);
        EXPECT_EQ(profile.vt, 0x0007);
        EXPECT_EQ(profile.v.i8, 0x1234);
    }
    {
        SCOPED_TRACE("an array that is being accessed");
        CfVariant profile = support::array_variant({u"kept"});
        CfSafeArray* array = profile.v.array;
        void* data = nullptr;
        // While its data is being accessed the array cannot be cleared. The access must end before
        // the CfVariantClear below, or that call would be refused as well and the array would stay
        // allocated.
        ASSERT_EQ(CfSafeArrayAccessData(array, &data), RESULT_OK);
        EXPECT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"alice"), &profile), RESULT_INVALID_ARG);
        EXPECT_EQ(profile.vt, CF_VT_STRING | CF_VT_ARRAY);
        EXPECT_EQ(profile.v.array, array);
        (void)CfSafeArrayUnaccessData(array);
        EXPECT_EQ(support::strings_of(profile), std::vector<std::u16string>{u"kept"});
        (void)CfVariantClear(&profile);
    }
    EXPECT_TRUE(traced(*trace, {}));
    // The refusal leaves ReadAll on an early way out, and the lock has to be released there too.
    EXPECT_TRUE(lock_is_free(component));
    EXPECT_TRUE(store_is(component, start));
}

}  // namespace
}  // namespace operations
