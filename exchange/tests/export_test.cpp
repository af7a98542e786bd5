// The export: the tree that Save receives and ReadAll hands out (tags, names, order, one
// reference per object, everything released with the root), and the round trip through the
// data source, which must give back the same users, keys and values.
#include <gtest/gtest.h>

#include "exchange/profile_exchange.h"
#include "exchange/tests/exchange_checks.h"

using namespace exchange_checks;
using VizAru::CCfString;

namespace {

// Checks the export from two sides: the tree of nested map objects that ReadAll, ExportProfiles
// and Save hand out, and the round trip in which a second component loads what the first one
// saved. The tests fill a component through Add, or a ProfileContext by hand, and compare the
// resulting tree with expected names and values. Lifetimes are checked through the counts that
// AddRef and Release return and through CfDebugLiveStrings, read before and after an export. These
// counts depend on order: references a test takes itself must be gone before a count is compared.
std::u16string name_at(ICfMapStringToVariant& map, uint32_t index)
{
    cf::unique_string name;
    if (CF_FAILED(map.GetNameAt(index, name.put())) || !name) return u"<no name>";
    return support::text_of(name.get());
}

// A map object of the export, checked level by level against `expected` (values at depth 2):
// entry names in the framework's order, tag 0x19 above the values and 0x32 holding the entry's
// own name at the values, and each object below held by exactly one reference, its entry's.
::testing::AssertionResult exported_as(ICfMapStringToVariant& map, const Keys& expected)
{
    uint32_t count = 0;
    // The size is compared before the walk, so an extra entry is reported here and the loop below
    // cannot run past the map's end.
    if (map.GetCount(&count) != RESULT_OK || count != expected.size())
        return ::testing::AssertionFailure() << "count " << count << ", expected " << expected.size();
    uint32_t index = 0;
    for (const auto& [key, values] : expected) {
        const std::u16string name = name_at(map, index);
        if (name != key) return ::testing::AssertionFailure() << "entry " << index << " is " << support::utf8(name);
        // GetAtRef points at the entry inside the map and takes no reference. A copied variant
        // would hold one more and upset the count below.
        CfVariant* entry = nullptr;
        if (map.GetAtRef(index, &entry) != RESULT_OK || entry->vt != CF_VT_UNKNOWN || entry->v.unk == nullptr)
            return ::testing::AssertionFailure() << support::utf8(key) << " does not hold a map object under tag 0x19";
        // The cast replaces a QueryInterface call, which would add a reference of its own to the
        // count taken next.
        auto* key_map = static_cast<ICfMapStringToVariant*>(static_cast<ICfUnknown*>(entry->v.unk));
        // AddRef returns the count after adding, so a map held by its entry alone answers 2: the
        // entry's reference plus this one. The message below subtracts the one added here.
        const uint32_t references = key_map->AddRef();
        key_map->Release();
        if (references != 2)
            return ::testing::AssertionFailure() << support::utf8(key) << "'s map has " << references - 1 << " references";
        uint32_t value_count = 0;
        if (key_map->GetCount(&value_count) != RESULT_OK || value_count != values.size())
            return ::testing::AssertionFailure() << support::utf8(key) << " holds " << value_count << " values";
        uint32_t v = 0;
        for (const auto& value : values) {
            const std::u16string value_name = name_at(*key_map, v);
            // Declared inside the loop, so the copy from one round is released before the next
            // value is fetched.
            cf::unique_variant held;
            // The order of the tests matters: the tag must be known to be a string before v.str is
            // read from the variant. The value has to repeat the entry's name exactly, letter case
            // included.
            if (value_name != value || key_map->GetAt(v, held.get()) != RESULT_OK || held.vt() != CF_VT_STRING ||
                support::text_of(held->v.str) != value)
                return ::testing::AssertionFailure() << support::utf8(key) << " value " << v << " is "
                                                     << support::utf8(value_name);
            ++v;
        }
        ++index;
    }
    return ::testing::AssertionSuccess();
}

// Gives an empty pointer when the variant holds no object, a null object or one without the map
// interface, so callers test the result first. A map that is found comes with its own reference
// and outlives a clear of the variant.
cf::com_ptr<ICfMapStringToVariant> map_in(const CfVariant& value)
{
    cf::com_ptr<ICfMapStringToVariant> map;
    if (value.vt == CF_VT_UNKNOWN && value.v.unk != nullptr)
        (void)static_cast<ICfUnknown*>(value.v.unk)->QueryInterface(&IID_ICfMapStringToVariant, map.put_void());
    return map;
}

class ExportTest : public support::ComponentTest {
protected:
    // Adds to Plant1 and expects success. The variant stays the helper's own and is cleared after
    // the call, whether or not Add succeeded.
    void add(VizAru::IUserProfileComponent& component, const char16_t* user, const char16_t* key,
             const std::vector<std::u16string>& values)
    {
        // A single value goes in as a plain string, any other number as an array: {L} takes the
        // first way, {Red, red, Blue} the second. Both forms of Add are exercised this way.
        CfVariant value = values.size() == 1 ? support::string_variant(values[0].c_str()) : support::array_variant(values);
        EXPECT_EQ(component.Add(Str(u"Plant1"), Str(user), Str(key), &value), RESULT_OK);
        (void)CfVariantClear(&value);
    }
};

TEST_F(ExportTest, CommitHandsSaveTheWholeContextUnderStoredNames)
{
    auto component = component_with(u"Plant1");
    add(*component, u"Alice", u"Color", {u"Red", u"red", u"Blue"});
    // ALICE and Alice fold to the same user, so this adds a second key to alice instead of a new
    // user.
    add(*component, u"ALICE", u"Size", {u"L"});
    add(*component, u"bob", u"Lang", {u"de"});
    // User and key names come out folded to lower case, while values keep theirs: Red and red stay
    // two values. They are ordered by character code, which puts Blue and Red before red.
    const Users expected = {{u"alice", {{u"color", {u"Blue", u"Red", u"red"}}, {u"size", {u"L"}}}},
                            {u"bob", {{u"lang", {u"de"}}}}};
    // The commit is asked for as PLANT1, but Save has to get the name in the spelling the context
    // was opened with, Plant1.
    EXPECT_TRUE(commits(*component, control(), u"PLANT1", u"Plant1", expected));
    // A Commit changes nothing: the next one sends the same.
    EXPECT_TRUE(commits(*component, control(), u"Plant1", u"Plant1", expected));
}

TEST_F(ExportTest, ReadAllHandsOutTheExportShape)
{
    auto component = component_with(u"Plant1");
    add(*component, u"alice", u"size", {u"L"});
    // The values are given out of order and include an empty text, which must survive as a value
    // and come first in the export.
    add(*component, u"alice", u"color", {u"red", u"Red", u"Blue", u""});
    add(*component, u"alice", u"Zone", {u"b", u"a"});  // folded to zone: orders after size
    add(*component, u"bob", u"other", {u"x"});
    cf::unique_variant profile;
    ASSERT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"ALICE"), profile.get()), RESULT_OK);
    ASSERT_EQ(profile.vt(), CF_VT_UNKNOWN);
    auto map = map_in(*profile.get());
    ASSERT_TRUE(map);
    EXPECT_TRUE(exported_as(*map, {{u"color", {u"", u"Blue", u"Red", u"red"}}, {u"size", {u"L"}}, {u"zone", {u"a", u"b"}}}));
    // The test's own reference has to go first, or AddRef below would answer 3 instead of 2.
    map.reset();
    // The caller's variant holds the only reference to the user's map.
    auto* object = static_cast<ICfUnknown*>(profile->v.unk);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
}

TEST_F(ExportTest, ClearingTheRootReleasesEveryObjectNobodyElseHolds)
{
    auto component = component_with(u"Plant1");
    add(*component, u"alice", u"color", {u"Red", u"Blue"});
    add(*component, u"alice", u"size", {u"L"});
    // Taken after the adds, so the strings of the store itself are part of the baseline and only
    // the export's strings can move the count.
    const uint32_t strings = CfDebugLiveStrings();

    cf::unique_variant profile;
    ASSERT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"alice"), profile.get()), RESULT_OK);
    // Shows that the export made strings of its own. Without this, the equal counts at the end
    // would prove nothing.
    EXPECT_GT(CfDebugLiveStrings(), strings);
    // Lives outside the inner block, because it must still hold the color map after the root
    // pointer and the profile are gone.
    cf::unique_variant color;
    {
        auto map = map_in(*profile.get());
        ASSERT_TRUE(map);
        ASSERT_EQ(map->Lookup(Str(u"color"), color.get()), RESULT_OK);
    }
    ASSERT_EQ(profile.clear(), RESULT_OK);
    // The key's map lives on through the reference taken on it, and only it.
    auto color_map = map_in(*color.get());
    ASSERT_TRUE(color_map);
    uint32_t count = 0;
    EXPECT_EQ(color_map->GetCount(&count), RESULT_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(name_at(*color_map, 0), u"Blue");
    EXPECT_EQ(name_at(*color_map, 1), u"Red");
    // Both holders of the color map must let go, this pointer and the variant below, before the
    // string count can fall back to its baseline.
    color_map.reset();
    ASSERT_EQ(color.clear(), RESULT_OK);
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

TEST_F(ExportTest, ExportedObjectsDoNotFollowLaterChanges)
{
    auto component = component_with(u"Plant1");
    add(*component, u"alice", u"color", {u"Red"});
    cf::unique_variant before;
    ASSERT_EQ(component->ReadAll(Str(u"Plant1"), Str(u"alice"), before.get()), RESULT_OK);
    // Two kinds of change follow the export: a new value under an exported key, then the removal
    // of the whole user. The earlier tree must still show color with Red alone.
    add(*component, u"alice", u"color", {u"Blue"});
    ASSERT_EQ(component->RemoveUser(Str(u"Plant1"), Str(u"alice")), RESULT_OK);
    auto map = map_in(*before.get());
    ASSERT_TRUE(map);
    EXPECT_TRUE(exported_as(*map, {{u"color", {u"Red"}}}));
}

// Profiles that went out through Save come back through Load as they were, also users without
// keys and keys without values.
TEST_F(ExportTest, WhatSaveReceivedLoadsBackAsTheSameProfiles)
{
    struct Case {
        const char* what;
        Users loaded;  // the first context's users, as its Load delivered them
        bool add_through_interface;
    };
    // The first case fills the profile through Add. The others start from a delivered tree,
    // because a user without keys or a key without values arises from Load here, not from Add.
    const Case cases[] = {
        {"profiles added through the interface", {}, true},
        {"empty levels and delivered case", {{u"Nokeys", {}}, {u"novalues", {{u"Color", {}}}}, {u"x", {{u"k", {u"V", u"v"}}}}}, false},
        {"no users", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the calls and stored data of the case before, so back() below finds this case's
        // Save.
        control().reset();
        control().script.load_shape = LoadShape::tree;
        control().script.load_tree = c.loaded;
        auto first = component_with(u"Plant1");
        if (c.add_through_interface) {
            add(*first, u"Alice", u"Color", {u"Red", u"red", u"Blue"});
            add(*first, u"Bob", u"Lang", {u"de"});
        }
        ASSERT_EQ(first->Commit(Str(u"Plant1")), RESULT_OK);
        // Copied out before the component goes, as the second component's Commit is compared with
        // it.
        const Users saved = control().calls_of(Call::Kind::save).back().tree;
        first.reset();

        // From here on Load answers with what Save received, so the profiles in the second
        // component have come through the source.
        control().script.load_shape = LoadShape::stored;
        auto second = component_with(u"Plant1");
        EXPECT_TRUE(commits(*second, control(), u"Plant1", u"Plant1", saved));
        if (!c.add_through_interface) {
            // Two equal saves could both have lost an empty level, so the saved tree is also held
            // against the one that Load first delivered.
            EXPECT_TRUE(same_profiles(c.loaded, saved));
        } else {
            cf::unique_variant value;
            // Reading by the lower-case names shows that reloaded profiles are found through the
            // interface as well, not just saved again.
            ASSERT_EQ(second->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), value.get()), RESULT_OK);
            EXPECT_EQ(support::strings_of(*value.get()), (std::vector<std::u16string>{u"Blue", u"Red", u"red"}));
        }
    }
}

// Direct: a context the interface cannot build (empty holders for names), and the root itself.
TEST_F(ExportTest, EmptyHoldersExportAsEmptyTexts)
{
    VizAru::ParameterMap parameters;
    // The parameter map is empty: ExportProfiles works from the users alone and needs no
    // configuration name, unlike SaveConfiguration.
    VizAru::ProfileContext context(parameters);
    auto& keys = context.users[CCfString()];
    // One entry covers two kinds of emptiness: a key made from a text of length 0 and a value that
    // is an empty holder. The user's name above is an empty holder too.
    keys[CCfString::from_text(u"")].insert(CCfString());
    keys[CCfString::from_text(u"k")].insert(CCfString::from_text(u"v"));
    const uint32_t strings = CfDebugLiveStrings();

    CfVariant result;
    // ExportProfiles must treat the result as uninitialised memory and write it without clearing
    // it, since this tag describes no real content.
    result.vt = 0x7777;  // overwritten unread
    VizAru::ExportProfiles(context, &result);
    ASSERT_EQ(result.vt, CF_VT_UNKNOWN);
    auto* root_object = static_cast<ICfUnknown*>(result.v.unk);
    EXPECT_EQ(root_object->AddRef(), 2u) << "the result variant holds the root's one reference";
    root_object->Release();
    {
        auto root = map_in(result);
        ASSERT_TRUE(root);
        uint32_t count = 0;
        ASSERT_EQ(root->GetCount(&count), RESULT_OK);
        ASSERT_EQ(count, 1u);
        cf::unique_string name;
        ASSERT_EQ(root->GetNameAt(0, name.put()), RESULT_OK);
        ASSERT_TRUE(name) << "an empty holder is named by a string of length 0, not by null";
        EXPECT_EQ(CfStringLen(name.get()), 0u);
        cf::unique_variant user;
        ASSERT_EQ(root->GetAt(0, user.get()), RESULT_OK);
        auto user_map = map_in(*user.get());
        ASSERT_TRUE(user_map);
        EXPECT_TRUE(exported_as(*user_map, {{u"", {u""}}, {u"k", {u"v"}}}));
        cf::unique_variant key;
        ASSERT_EQ(user_map->GetAt(0, key.get()), RESULT_OK);
        cf::unique_variant value;
        // The temporary map pointer lasts until the end of the statement, and the value stays
        // valid afterwards because it has its own variant.
        ASSERT_EQ(map_in(*key.get())->GetAt(0, value.get()), RESULT_OK);
        ASSERT_EQ(value.vt(), CF_VT_STRING);
        EXPECT_NE(value->v.str, nullptr) << "an empty value is a string of length 0";
    }
    // The export took nothing from the store and left nothing behind.
    EXPECT_EQ(context.users.begin()->second.size(), 2u);
    ASSERT_EQ(CfVariantClear(&result), RESULT_OK);
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

// Stands in for a data source that may or may not want the tree after Save returns. It notes the
// name and tag it was given and, if keep is set, takes a reference through CfVariantCopy. The name
// belongs to the callee, which destroys it, while the profiles stay the caller's.
class KeepingSource final : public IUserProfileDatasource {
public:
    bool keep = false;
    CfVariant kept{};
    std::u16string saved_name;
    uint16_t saved_tag = 0;

    // Lives on the test's stack and is never destroyed through a count (not cf::implements).
    uint32_t CF_CALL AddRef() noexcept override { return 1; }
    uint32_t CF_CALL Release() noexcept override { return 1; }
    CFRESULT CF_CALL QueryInterface(const CfGuid*, void**) noexcept override { return RESULT_NO_INTERFACE; }
    CFRESULT CF_CALL Start() override { return RESULT_OK; }
    CFRESULT CF_CALL Stop() override { return RESULT_OK; }
    CFRESULT CF_CALL Load(CFSTR name, CfVariant*) override
    {
        (void)CfDestroyString(name);
        return RESULT_NO_DATA;
    }
    CFRESULT CF_CALL Save(CFSTR name, CfVariant* profiles) override
    {
        // The text is copied out first, because the string is destroyed on the next line.
        saved_name = support::text_of(name);
        (void)CfDestroyString(name);
        saved_tag = profiles->vt;
        if (keep) (void)CfVariantCopy(&kept, profiles);  // a reference of its own
        // A positive value other than RESULT_OK, so the test can tell an answer passed through
        // from one replaced by plain success.
        return 5;
    }
};

TEST_F(ExportTest, SaveKeepsOnlyWhatItTookAReferenceOn)
{
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "source keeps the tree" : "source keeps nothing");
        // Taken before the context and its parameters exist, so the final comparison covers their
        // strings as well as the tree's.
        const uint32_t strings = CfDebugLiveStrings();
        KeepingSource source;
        source.keep = keep;
        (void)CfVariantInit(&source.kept);
        {
            // Context and parameters end with this block. The kept tree is read after that, so it
            // must not lean on anything the context owned.
            VizAru::ParameterMap parameters;
            parameters.emplace(VizAru::config_file_parameter(), CCfString::from_text(u"Plant1"));
            VizAru::ProfileContext context(parameters);
            context.users[CCfString::from_text(u"alice")][CCfString::from_text(u"color")].insert(CCfString::from_text(u"Blue"));
            EXPECT_EQ(VizAru::SaveConfiguration(&source, context), 5) << "Save's answer comes back unchanged";
        }
        EXPECT_EQ(source.saved_name, u"Plant1");
        EXPECT_EQ(source.saved_tag, CF_VT_UNKNOWN);
        if (keep) {
            // This pointer and the user variant end with the if block, which leaves the kept
            // variant as the last holder of the tree.
            auto root = map_in(source.kept);
            ASSERT_TRUE(root);
            cf::unique_variant user;
            ASSERT_EQ(root->Lookup(Str(u"alice"), user.get()), RESULT_OK);
            EXPECT_TRUE(exported_as(*map_in(*user.get()), {{u"color", {u"Blue"}}}));
        }
        (void)CfVariantClear(&source.kept);
        EXPECT_EQ(CfDebugLiveStrings(), strings);
    }
}

}  // namespace
