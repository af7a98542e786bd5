// LoadConfiguration and ImportProfiles run directly on a ProfileContext, with a data source and
// answer objects built here, for the answers the scripted source cannot give: names that are
// not stored, key-level values of any kind, results that are positive or negative.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "exchange/profile_exchange.h"
#include "exchange/tests/exchange_checks.h"
#include "framework/cxx/implements.h"
#include "tests/support/component_host.h"

using VizAru::CCfString;

namespace {

// Feeds hand-built answer trees to ImportProfiles and LoadConfiguration and compares the users
// they leave in a ProfileContext. AnswerMap objects nest three deep, as users, keys and values,
// and TestSource delivers such a tree from Load with a result the test chooses. The helpers turn
// the store into plain texts for comparison. This counter goes up and down with the AnswerMap
// objects and must be 0 after a test, which shows that the import released the whole tree.
std::atomic<int> g_live_maps{0};

// An answer object: entries in the order given, optionally misbehaving.
class AnswerMap final : public cf::implements<AnswerMap, ICfMapStringToVariant> {
public:
    // The map takes over the value and clears it in its destructor, so a variant with a string or
    // an object must not be cleared by whoever built it.
    struct Entry {
        std::optional<std::u16string> name;  // none: GetNameAt succeeds and stores nothing
        CfVariant value;
    };
    static cf::com_ptr<ICfMapStringToVariant> make(std::vector<Entry> entries, bool get_at_fails = false)
    {
        return cf::com_ptr<ICfMapStringToVariant>(cf::make<AnswerMap>(std::move(entries), get_at_fails).get());
    }
    // Copying would leave two maps owning the same variants, which would then be cleared twice.
    AnswerMap(const AnswerMap&) = delete;
    AnswerMap& operator=(const AnswerMap&) = delete;

    // All three interface ids lead to the same interface, so the import gets a usable map whether
    // it asks for the base, the array or the map.
    static constexpr cf::interface_row interface_table[] = {row<ICfMapStringToVariant>(IID_ICfUnknown),
                                                            row<ICfMapStringToVariant>(IID_ICfArrayVariant),
                                                            row<ICfMapStringToVariant>(IID_ICfMapStringToVariant)};
    CFRESULT CF_CALL GetCount(uint32_t* count) noexcept override
    {
        *count = static_cast<uint32_t>(entries_.size());
        return RESULT_OK;
    }
    // Fails for any index when get_at_fails is set, while count and names go on working. On
    // success the caller receives a copy and has to clear it.
    CFRESULT CF_CALL GetAt(uint32_t index, CfVariant* value) noexcept override
    {
        if (get_at_fails || index >= entries_.size()) return RESULT_FAIL;
        return CfVariantCopy(value, &entries_[index].value);
    }
    // The import is expected to manage with GetCount, GetAt and GetNameAt. GetAtRef, Contains and
    // Lookup refuse, so an import that leaned on them would fail here.
    CFRESULT CF_CALL GetAtRef(uint32_t, CfVariant**) noexcept override { return RESULT_FAIL; }
    CFRESULT CF_CALL Contains(CFSTR, bool*) noexcept override { return RESULT_FAIL; }
    CFRESULT CF_CALL GetNameAt(uint32_t index, CFSTR* name) noexcept override
    {
        if (index >= entries_.size()) return RESULT_FAIL;
        // A fresh string for the caller to destroy. For an entry without a name the output is left
        // untouched, so the caller's variable must start out null.
        if (entries_[index].name) *name = CfCreateString(entries_[index].name->c_str());
        return RESULT_OK;
    }
    CFRESULT CF_CALL Lookup(CFSTR, CfVariant*) noexcept override { return RESULT_FAIL; }

    bool get_at_fails = false;

private:
    friend struct cf::access;
    AnswerMap(std::vector<Entry> entries, bool fails) : get_at_fails(fails), entries_(std::move(entries))
    {
        ++g_live_maps;
    }
    ~AnswerMap()
    {
        // Clearing an object value releases the map below it, so dropping the last reference to a
        // root takes the tree down level by level.
        for (auto& entry : entries_) (void)CfVariantClear(&entry.value);
        --g_live_maps;
    }
    std::vector<Entry> entries_;
};

// The variant gets a reference of its own beside the caller's pointer. Whoever receives the
// variant has to clear it, or the object stays alive and TearDown reports it.
CfVariant object_value(const cf::com_ptr<ICfMapStringToVariant>& object)
{
    CfVariant value;
    (void)CfVariantInit(&value);
    value.vt = CF_VT_UNKNOWN;
    value.v.unk = static_cast<ICfUnknown*>(object.get());
    object->AddRef();
    return value;
}

CfVariant empty_value()
{
    CfVariant value;
    (void)CfVariantInit(&value);
    return value;
}

// A data source whose Load runs what the test gives it. Lives on the stack; counts references.
class TestSource final : public IUserProfileDatasource {
public:
    std::function<CFRESULT(CfVariant*)> load;
    int loads = 0;
    std::u16string loaded_name;
    // Starts at 0 instead of 1, as the object lives on the stack. Balanced use by the import
    // therefore ends at 0.
    std::atomic<uint32_t> references{0};

    // Counts what the import takes and gives back, never destroyed by it (not cf::implements).
    uint32_t CF_CALL AddRef() noexcept override { return ++references; }
    uint32_t CF_CALL Release() noexcept override { return --references; }
    CFRESULT CF_CALL QueryInterface(const CfGuid*, void**) noexcept override { return RESULT_NO_INTERFACE; }
    CFRESULT CF_CALL Start() override { return RESULT_OK; }
    CFRESULT CF_CALL Stop() override { return RESULT_OK; }
    CFRESULT CF_CALL Load(CFSTR name, CfVariant* profiles) override
    {
        ++loads;
        // Has to come before the string is destroyed.
        loaded_name = support::text_of(name);
        (void)CfDestroyString(name);  // the call's string is ours
        // A source without a load function reports no data and leaves the answer as it was.
        return load ? load(profiles) : RESULT_NO_DATA;
    }
    CFRESULT CF_CALL Save(CFSTR name, CfVariant*) override
    {
        (void)CfDestroyString(name);
        return RESULT_OK;
    }
};

VizAru::ParameterMap parameters_naming(const char16_t* name)
{
    VizAru::ParameterMap parameters;
    parameters.emplace(VizAru::config_file_parameter(), CCfString::from_text(name));
    return parameters;
}

// The store's users as texts; an empty holder reads as "<none>", to tell it from "".
using Texts = scripted::Users;
std::u16string text_or_none(const CCfString& s)
{
    return s.has_record() ? std::u16string(s.text()) : std::u16string(u"<none>");
}
Texts texts_of(const VizAru::UserMap& users)
{
    Texts out;
    for (const auto& [user, keys] : users) {
        // Indexing creates the user even if it has no keys, so a user such as old with nothing
        // below it still shows up in the comparison. Keys without values are kept in the same way.
        auto& k = out[text_or_none(user)];
        for (const auto& [key, values] : keys) {
            auto& v = k[text_or_none(key)];
            for (const auto& value : values) v.insert(text_or_none(value));
        }
    }
    return out;
}

::testing::AssertionResult holds(const VizAru::ProfileContext& context, const Texts& expected)
{
    const Texts actual = texts_of(context.users);
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << exchange_checks::describe(expected) << "\n  actual "
                                         << exchange_checks::describe(actual);
}

// One user "alice" with one key "color" whose map is `values`.
cf::com_ptr<ICfMapStringToVariant> alice_with(const cf::com_ptr<ICfMapStringToVariant>& values)
{
    // The local pointers may go at the end of the function, because each variant holds a reference
    // of its own. The returned root keeps the tree alive.
    auto keys = AnswerMap::make({{u"color", object_value(values)}});
    return AnswerMap::make({{u"alice", object_value(keys)}});
}

class ImportTest : public support::ComponentTest {
protected:
    // Runs after the locals of the test body are gone, so a map still counted here was leaked by
    // the import or by the test. The counter is shared by the tests, and a leak would also disturb
    // later ones.
    void TearDown() override
    {
        EXPECT_EQ(g_live_maps.load(), 0) << "answer objects left alive";
        support::ComponentTest::TearDown();
    }
    // Imports `root` into a fresh context.
    ::testing::AssertionResult imports(const cf::com_ptr<ICfMapStringToVariant>& root, const Texts& expected)
    {
        VizAru::ProfileContext context(parameters_naming(u"Plant1"));
        // A second reference beside the caller's root. ImportProfiles has to give it back by
        // clearing the variant.
        CfVariant answer = object_value(root);
        const bool imported = VizAru::ImportProfiles(context, answer);
        // Looked at before the outcome, because the answer must be cleared whether it was accepted
        // or refused.
        if (answer.vt != CF_VT_EMPTY) return ::testing::AssertionFailure() << "the answer was not cleared";
        if (!imported) return ::testing::AssertionFailure() << "the answer was refused";
        return holds(context, expected);
    }
};

TEST_F(ImportTest, NameThatIsNotStoredBecomesAnEmptyName)
{
    auto values = AnswerMap::make({{std::nullopt, support::integer_variant(1)}, {u"Blue", support::integer_variant(2)}});
    auto keys = AnswerMap::make({{std::nullopt, object_value(values)}});
    auto root = AnswerMap::make({{std::nullopt, object_value(keys)}});
    EXPECT_TRUE(imports(root, {{u"<none>", {{u"<none>", {u"<none>", u"Blue"}}}}}));
}

// The key-level maps' values are never looked at: whatever they hold, and even when they cannot
// be had, each entry name is one value.
TEST_F(ImportTest, KeyLevelValuesAreNeverRead)
{
    struct Case {
        const char* what;
        bool get_at_fails;
    };
    const Case cases[] = {{"values of every kind", false}, {"GetAt failing", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfVariant odd_tag = empty_value();
        odd_tag.vt = 0x000B;  // a tag the core library does not know
        // Green carries the text "not Green", so an import that took the value instead of the
        // entry name would give itself away. The failing GetAt is set on this map alone, since the
        // levels above need GetAt to reach their maps.
        auto values = AnswerMap::make({{u"Blue", support::integer_variant(7)},
                                       {u"Red", empty_value()},
                                       {u"Green", support::string_variant(u"not Green")},
                                       {u"Grey", odd_tag}},
                                      c.get_at_fails);
        EXPECT_TRUE(imports(alice_with(values), {{u"alice", {{u"color", {u"Blue", u"Green", u"Grey", u"Red"}}}}}));
    }
}

TEST_F(ImportTest, RepeatedNamesKeepTheirLastOccurrence)
{
    // The last entry replaces the earlier one as a whole and is not merged with it. The second
    // alice drops the first with its size key, and the second color drops Blue. Merging would give
    // color with Blue and Red, and size with Blue. The two Red entries make one value.
    auto first = AnswerMap::make({{u"Blue", empty_value()}});
    auto second = AnswerMap::make({{u"Red", empty_value()}, {u"Red", empty_value()}});
    auto keys = AnswerMap::make({{u"color", object_value(first)}, {u"color", object_value(second)}});
    auto other = AnswerMap::make({{u"size", object_value(first)}});
    auto root = AnswerMap::make({{u"alice", object_value(other)}, {u"alice", object_value(keys)}});
    EXPECT_TRUE(imports(root, {{u"alice", {{u"color", {u"Red"}}}}}));
}

// A key name that several users hold is stored once: their keys share one record. User names and
// values are each their own, and an answer that is refused leaves the context's names as they were.
TEST_F(ImportTest, KeyNamesThatRepeatShareOneRecord)
{
    // One map object serves all four keys, yet the import must store Blue four times, once under
    // each key.
    auto values = AnswerMap::make({{u"Blue", empty_value()}});
    auto alice = AnswerMap::make({{u"color", object_value(values)}, {u"size", object_value(values)}});
    auto bob = AnswerMap::make({{u"Color", object_value(values)}, {u"color", object_value(values)}});
    auto root = AnswerMap::make({{u"alice", object_value(alice)}, {u"bob", object_value(bob)}});
    // Answer names are kept as plain u16strings, so the tree built above adds nothing to this
    // count.
    const uint32_t strings = CfDebugLiveStrings();
    {
        VizAru::ProfileContext context(parameters_naming(u"Plant1"));
        CfVariant answer = object_value(root);
        ASSERT_TRUE(VizAru::ImportProfiles(context, answer));
        EXPECT_TRUE(holds(context, {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"Blue"}}}},
                                    {u"bob", {{u"Color", {u"Blue"}}, {u"color", {u"Blue"}}}}}));
        // The users are ordered, so alice comes first and bob second.
        const auto& alice_keys = context.users.begin()->second;
        const auto& bob_keys = std::next(context.users.begin())->second;
        const CCfString& alice_color = alice_keys.begin()->first;
        // Upper-case C orders before lower-case c, which makes Color bob's first key and color the
        // second.
        const CCfString& bob_color = std::next(bob_keys.begin())->first;
        EXPECT_TRUE(alice_color.shares_record_with(bob_color));
        EXPECT_EQ(alice_color.share_count(), 3u) << "two keys and the context's pool";
        EXPECT_FALSE(bob_keys.begin()->first.shares_record_with(bob_color)) << "another letter case is another name";
        // The pool covers key names alone: two values with the same text Blue keep separate
        // records.
        EXPECT_FALSE(alice_keys.begin()->second.begin()->shares_record_with(*bob_keys.begin()->second.begin()));
        // users 2, distinct key names 3, values 4; the parameter's name and value, the context's name
        EXPECT_EQ(CfDebugLiveStrings(), strings + 2 + 3 + 4 + 3);

        // An integer is no map object, so the import refuses it before touching the context.
        CfVariant refused = support::integer_variant(1);
        EXPECT_FALSE(VizAru::ImportProfiles(context, refused));
        // The pool still holds color, size and Color.
        EXPECT_EQ(context.key_names.size(), 3u);
        // Both references point into the user maps from the first import, so they hold good only
        // because the refused answer did not replace the users.
        EXPECT_TRUE(alice_color.shares_record_with(bob_color));
    }
    EXPECT_EQ(CfDebugLiveStrings(), strings);
}

TEST_F(ImportTest, ImportReplacesTheUsersThatWereThere)
{
    VizAru::ProfileContext context(parameters_naming(u"Plant1"));
    // A user the answer does not mention. It must be gone afterwards, as an import replaces the
    // store and does not add to it.
    context.users[CCfString::from_text(u"old")][CCfString::from_text(u"key")].insert(CCfString::from_text(u"v"));
    // The pointers used to build the tree are temporaries, so the answer is its last holder and
    // the import's clear must destroy it.
    CfVariant answer = object_value(alice_with(AnswerMap::make({{u"Blue", empty_value()}})));
    ASSERT_TRUE(VizAru::ImportProfiles(context, answer));
    EXPECT_TRUE(holds(context, {{u"alice", {{u"color", {u"Blue"}}}}}));
}

TEST_F(ImportTest, LoadResultDecidesWhetherTheAnswerIsImported)
{
    struct Case {
        const char* what;
        CFRESULT load_result;
        bool imported;
    };
    // Any result that is not a failure counts as success, so 1 leads to an import just as
    // RESULT_OK does. The failing results leave the old users in place.
    const Case cases[] = {
        {"success", RESULT_OK, true},
        {"positive result", 1, true},
        {"no data", RESULT_NO_DATA, false},
        {"failure", RESULT_FAIL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared outside the block so that it outlives the context and its count can be read
        // once the context is gone.
        TestSource source;
        {
            VizAru::ProfileContext context(parameters_naming(u"Plant1"));
            // Indexing alone creates the user old without keys, which the cases that are not
            // imported must find unchanged.
            context.users[CCfString::from_text(u"old")];
            // The answer is filled in even when the result is a failure, so LoadConfiguration has
            // to release it on both paths. The loop variable is captured by reference, which holds
            // because Load runs within the same round.
            source.load = [&](CfVariant* answer) {
                *answer = object_value(alice_with(AnswerMap::make({{u"Blue", empty_value()}})));
                return c.load_result;
            };
            EXPECT_EQ(VizAru::LoadConfiguration(&source, context), c.load_result) << "the result comes back as it came";
            EXPECT_EQ(source.loads, 1);
            EXPECT_EQ(source.loaded_name, u"Plant1");
            EXPECT_EQ(g_live_maps.load(), 0) << "the answer was released";
            if (c.imported) {
                EXPECT_TRUE(holds(context, {{u"alice", {{u"color", {u"Blue"}}}}}));
            } else {
                EXPECT_TRUE(holds(context, {{u"old", {}}}));
            }
        }
        EXPECT_EQ(source.references.load(), 0u) << "no reference on the data source is left";
    }
}

TEST_F(ImportTest, ContextWithoutDataSourceOrNameIsNotLoaded)
{
    // Shared by the cases, so the load count of 0 checked in the loop covers the rounds so far.
    TestSource source;
    struct Case {
        const char* what;
        VizAru::ParameterMap parameters;
        IUserProfileDatasource* source;
    };
    VizAru::ParameterMap other;
    other.emplace(CCfString::from_text(u"configfile"), CCfString::from_text(u"Plant1"));  // names match exactly
    // Each case lacks one thing: the source, the parameter under its exact name, or a text in it.
    // The last shows that a name of length 0 counts as no name.
    Case cases[] = {
        {"no data source", parameters_naming(u"Plant1"), nullptr},
        {"no ConfigFile parameter", other, &source},
        {"ConfigFile of length 0", parameters_naming(u""), &source},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        VizAru::ProfileContext context(c.parameters);
        EXPECT_EQ(VizAru::LoadConfiguration(c.source, context), RESULT_INVALID_ARG);
        // TestSource's Save answers RESULT_OK, so this result shows that the call was turned down
        // before it reached the source.
        EXPECT_EQ(VizAru::SaveConfiguration(c.source, context), RESULT_INVALID_ARG);
        EXPECT_EQ(source.loads, 0);
    }
}

}  // namespace
