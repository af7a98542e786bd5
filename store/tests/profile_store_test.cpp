// The store on its own, without the module: contexts found by folded name, the operations on a
// context's profiles with the change records they leave, the commit steps and a refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/profile_context.h"
#include "store/profile_store.h"

namespace {

using VizAru::CCfString;
using VizAru::ChangeRecord;
using VizAru::FoldedName;
using VizAru::KeyPlace;
using VizAru::Lookup;
using VizAru::ParameterMap;
using VizAru::ProfileContext;

// A profile as the tests write it: user → key → values.
using Profile = std::map<std::u16string, std::map<std::u16string, std::vector<std::u16string>>>;

// The text comes back as an owned string, so comparisons go by content and the result stays usable
// after the context it was read from has changed or gone.
std::u16string text_of(const CCfString& held)
{
    return held.text();
}

// Copies the store's three levels into standard containers that can be compared with a literal.
// Values land in a vector in the set's own order, so equality also checks the order: a key holding
// Amber, Blue does not equal an expectation written Blue, Amber.
Profile profile_of(const VizAru::UserMap& users)
{
    Profile out;
    for (const auto& [user, keys] : users) {
        // Indexing makes the entry before its content is looked at, so a user without keys or a
        // key without values still shows. The removal case that leaves size with an empty list
        // depends on that.
        auto& into = out[text_of(user)];
        for (const auto& [key, values] : keys) {
            auto& texts = into[text_of(key)];
            for (const CCfString& value : values) texts.push_back(text_of(value));
        }
    }
    return out;
}

// Each unit is narrowed to one char. The result goes into failure messages and also into the
// record lines that are compared, so a test text beyond ASCII would spoil both.
std::string utf8(const std::u16string& text)
{
    return std::string(text.begin(), text.end());  // the tests' texts are ASCII
}

// Used for failure messages; the comparison itself is done on the profiles. Alice with color Blue
// is written as alice{color[Blue,]} and an empty profile as an empty string.
std::string describe(const Profile& profile)
{
    std::string out;
    for (const auto& [user, keys] : profile) {
        out += utf8(user) + "{";
        for (const auto& [key, values] : keys) {
            out += utf8(key) + "[";
            for (const auto& value : values) out += utf8(value) + ",";
            out += "]";
        }
        out += "} ";
    }
    return out;
}

::testing::AssertionResult holds(const ProfileContext& context, const Profile& expected)
{
    // The context is copied once, so the comparison and the failure message speak of the same
    // state. Change records are not looked at here; records_are checks those.
    const Profile actual = profile_of(context.users);
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "holds " << describe(actual) << "\nexpected " << describe(expected);
}

// These spellings are the first word of the record lines the tests expect, so renaming one here
// means changing the expectations too. The switch has no default label, which lets a compiler that
// checks enum switches point out a new kind.
const char* kind_name(ChangeRecord::Kind kind)
{
    switch (kind) {
    case ChangeRecord::Kind::user_present: return "user_present";
    case ChangeRecord::Kind::user_removed: return "user_removed";
    case ChangeRecord::Kind::user_dropped: return "user_dropped";
    case ChangeRecord::Kind::key_present: return "key_present";
    case ChangeRecord::Kind::key_removed: return "key_removed";
    case ChangeRecord::Kind::key_dropped: return "key_dropped";
    case ChangeRecord::Kind::value_added: return "value_added";
    case ChangeRecord::Kind::value_removed: return "value_removed";
    case ChangeRecord::Kind::context_cleared: return "context_cleared";
    }
    return "?";
}

// Writes each record as its kind followed by the names it carries. A part without a string is left
// out, so a key record reads "key_present alice color" and a record that names nobody is the bare
// "context_cleared".
std::vector<std::string> lines_of(const std::vector<ChangeRecord>& records)
{
    std::vector<std::string> out;
    for (const ChangeRecord& record : records) {
        std::string line = kind_name(record.kind);
        if (record.user.has_record()) line += " " + utf8(text_of(record.user));
        if (record.key.has_record()) line += " " + utf8(text_of(record.key));
        if (record.value.has_record()) line += " " + utf8(text_of(record.value));
        out.push_back(line);
    }
    return out;
}

::testing::AssertionResult records_are(const std::vector<ChangeRecord>& records, const std::vector<std::string>& expected)
{
    // The whole list is compared, order included: an extra record, one too few or two swapped
    // records all fail.
    const std::vector<std::string> actual = lines_of(records);
    if (actual == expected) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "records:";
    for (const auto& line : actual) failure << "\n  " << line;
    failure << "\nexpected:";
    for (const auto& line : expected) failure << "\n  " << line;
    return failure;
}

// Keeps the order and any duplicates of the input, which the tests that name a value twice in one
// call rely on. Each text is passed as a zero-terminated pointer, so values with a zero unit
// inside are built by tailed_strings instead.
std::vector<CCfString> strings(const std::vector<std::u16string>& texts)
{
    std::vector<CCfString> out;
    for (const auto& text : texts) out.push_back(CCfString::from_text(text.c_str()));
    return out;
}

// Builds the smallest parameter map that gives a context a name: one entry under the parameter
// that ProfileContext reads its name from.
ParameterMap naming(const char16_t* name)
{
    ParameterMap parameters;
    parameters.emplace(VizAru::config_file_parameter(), CCfString::from_text(name));
    return parameters;
}

// A name argument as a caller hands it over.
class Name {
public:
    // A null text gives a null handle, so a test can also ask with the null name a caller might
    // pass.
    explicit Name(const char16_t* text) : handle_(text != nullptr ? CfCreateString(text) : nullptr) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    // The object owns its handle, which is why it cannot be copied: two owners would destroy the
    // same string. Locals of a test body go before TearDown runs, so these strings are already
    // given back when the fixture counts.
    ~Name() { (void)CfDestroyString(handle_); }
    CFSTR get() const noexcept { return handle_; }

private:
    CFSTR handle_;
};

// Fills a context through add, every value of a key in one call.
void fill(ProfileContext& context, const Profile& profile)
{
    // Goes through the same add as any caller, so names are folded and a log that is switched on
    // records every change. Tests that want a loaded state therefore clear the log afterwards. A
    // key written with no values leaves nothing behind, since add makes neither user nor key
    // without a value.
    for (const auto& [user, keys] : profile)
        for (const auto& [key, values] : keys) {
            Name user_name(user.c_str());
            Name key_name(key.c_str());
            context.add(FoldedName(user_name.get()), FoldedName(key_name.get()), strings(values));
        }
}

// The folding locale installed for the test, and no string left alive at its end.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The locale comes first because names are folded throughout the tests. The count is taken
        // after it is installed, so that a string made while installing would not be charged to
        // the test.
        locale_ = std::make_unique<cf::text::FoldingLocale>();
        cf::text::install_folding_locale(locale_.get());
        strings_at_start_ = CfDebugLiveStrings();
    }
    void TearDown() override
    {
        // By now the test body's locals are destroyed, so a string above the starting count is one
        // that something failed to give back.
        EXPECT_EQ(CfDebugLiveStrings(), strings_at_start_) << "strings leaked";
        // Uninstalled here, while the object still exists: the fixture's members go after
        // TearDown, and the installed raw pointer would otherwise outlast its locale.
        cf::text::install_folding_locale(nullptr);
    }

private:
    // Owned by the fixture but installed as a raw pointer, so it has to live from SetUp to the end
    // of TearDown.
    std::unique_ptr<cf::text::FoldingLocale> locale_;
    // The baseline need not be zero; TearDown compares with it, so strings that were alive before
    // the test do not matter.
    uint32_t strings_at_start_ = 0;
};

// An entry of the caller's kind, which says when it goes.
struct CountedContext : ProfileContext {
    // The list is borrowed, not owned: it must outlive every context that was given it, because
    // each writes to it as it is destroyed.
    CountedContext(const ParameterMap& given, std::vector<std::u16string>* gone)
        : ProfileContext(given), gone_(gone)
    {
    }
    // The base part is still whole while this body runs, so the name can be read here. The order
    // of entries in the list is thus the order in which contexts are destroyed.
    ~CountedContext() override { gone_->push_back(name.text()); }
    std::vector<std::u16string>* gone_;
};

// Follows contexts through their whole life in a store: entered, found, refused as a duplicate,
// erased while in use, and cleared by the store's destructor. The list of destroyed names is the
// evidence at each stage.
TEST_F(StoreTest, ContextsAreFoundByAnyLetterCaseOfTheirName)
{
    // Declared outside the block that holds the store, because the store's destructor makes the
    // remaining contexts write to it.
    std::vector<std::u16string> gone;
    {
        // The store sits in a block of its own so that its destructor has run before the last
        // expectation reads the list.
        VizAru::ProfileStore<CountedContext> store;
        for (const char16_t* name : {u"Zone", u"Plant1", u"Area"}) {
            const CCfString held = CCfString::from_text(name);
            // The map key is the folded name while the context keeps its own spelling, so asking
            // for PLANT1 gives a context whose name still reads Plant1. The three are entered out
            // of key order, which lets the end of the test tell key order from order of entry.
            store.enter(held.fold(), std::make_shared<CountedContext>(naming(name), &gone));
        }
        struct Case {
            const char16_t* asked;
            const char16_t* found;  // null: none
        };
        // Plant and Plant12 show that the whole name must match, not a prefix in either direction.
        // The empty and the null name both fold to nothing, for which the store answers null
        // without searching the map.
        const Case cases[] = {
            {u"Plant1", u"Plant1"}, {u"PLANT1", u"Plant1"}, {u"plant1", u"Plant1"}, {u"AREA", u"Area"},
            {u"Plant", nullptr},    {u"Plant12", nullptr},  {u"", nullptr},        {nullptr, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.asked != nullptr ? utf8(c.asked) : "null");
            const Name asked(c.asked);
            CountedContext* found = store.find(asked.get());
            const auto shared = store.find_shared(asked.get());
            // Both lookups go through the same private search and must agree, on null as well. The
            // shared pointer ends with each round, so it does not keep a context alive into the
            // later steps.
            EXPECT_EQ(found, shared.get());
            if (c.found == nullptr) {
                EXPECT_EQ(found, nullptr);
            } else {
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(text_of(found->name), c.found);
            }
        }

        // A second context of a name that is there does not replace the first.
        store.enter(CCfString::from_text(u"plant1"), std::make_shared<CountedContext>(naming(u"PLANT1"), &gone));
        // The insertion finds the key taken, so the pointer that was handed over was the last
        // holder and the new context is destroyed before enter's statement ends.
        EXPECT_EQ(gone, std::vector<std::u16string>{u"PLANT1"}) << "the refused one went at once";
        const Name plant(u"plant1");
        EXPECT_EQ(text_of(store.find(plant.get())->name), u"Plant1");

        // A context in use stays alive after it was taken out of the store.
        const auto in_use = store.find_shared(plant.get());
        // Erasing drops the store's share. The context is out of reach for later lookups, yet
        // in_use still holds it, so the list of destroyed names does not grow.
        store.erase(CCfString::from_text(u"plant1"));
        EXPECT_EQ(store.find(plant.get()), nullptr);
        EXPECT_EQ(gone.size(), 1u);
        EXPECT_EQ(text_of(in_use->name), u"Plant1");
    }
    // The one in use went with its last holder (at the end of the block, before the store); the
    // store's own go in key order.
    EXPECT_EQ(gone, (std::vector<std::u16string>{u"PLANT1", u"Plant1", u"Area", u"Zone"}));
}

// Tries three parameter maps: one with the right parameter, one whose entry has another spelling,
// and an empty one. The last two give a context with an empty name; constructing it is not an
// error.
TEST_F(StoreTest, TheContextNameIsTheConfigFileParameter)
{
    ParameterMap other;
    other.emplace(CCfString::from_text(u"configfile"), CCfString::from_text(u"Plant1"));  // names match exactly
    EXPECT_EQ(text_of(ProfileContext(naming(u"Plant1")).name), u"Plant1");
    EXPECT_TRUE(ProfileContext(other).name.empty());
    EXPECT_TRUE(ProfileContext(ParameterMap()).name.empty());
}

// Each case loads a state, starts an empty log and makes one add call, then checks both the
// resulting profile and the records. The two must go together: a call that changes nothing, such
// as adding Blue where Blue is stored, must also record nothing.
TEST_F(StoreTest, AddMakesUsersAndKeysWithTheirFirstValue)
{
    struct Case {
        const char* what;
        Profile before;
        const char16_t* user;
        const char16_t* key;
        std::vector<std::u16string> values;
        Profile after;
        std::vector<std::string> records;  // from a context loaded as `before`
    };
    const Profile alice{{u"alice", {{u"color", {u"Blue"}}}}};
    // Users and keys are folded while values keep their letters, so Color becomes color but Blue
    // and blue remain two values, Blue first because capital letters come earlier in ordinal
    // order. Records name the user before the key and the key before its values.
    const Case cases[] = {
        {"a new user", {}, u"Alice", u"Color", {u"Blue"}, alice,
         {"user_present alice", "key_present alice color", "value_added alice color Blue"}},
        {"a new key", alice, u"alice", u"Size", {u"L"},
         {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"L"}}}}},
         {"key_present alice size", "value_added alice size L"}},
        {"a new value, kept in order", alice, u"ALICE", u"COLOR", {u"Amber"},
         {{u"alice", {{u"color", {u"Amber", u"Blue"}}}}}, {"value_added alice color Amber"}},
        {"a value that is there", alice, u"alice", u"color", {u"Blue"}, alice, {}},
        {"values differing in case are two", alice, u"alice", u"color", {u"blue"},
         {{u"alice", {{u"color", {u"Blue", u"blue"}}}}}, {"value_added alice color blue"}},
        {"the same value twice in one call", {}, u"bob", u"k", {u"v", u"v"}, {{u"bob", {{u"k", {u"v"}}}}},
         {"user_present bob", "key_present bob k", "value_added bob k v"}},
        {"no value makes no user", {}, u"bob", u"k", {}, {}, {}},
        {"no value makes no key", alice, u"alice", u"size", {}, alice, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileContext context(naming(u"Plant1"));
        fill(context, c.before);
        // From here the context counts as freshly loaded: the traces of filling it are dropped and
        // the log is switched on, so the pending records below come from the one add call alone.
        context.changes.clear();
        context.record_changes();
        const Name user(c.user);
        const Name key(c.key);
        context.add(FoldedName(user.get()), FoldedName(key.get()), strings(c.values));
        EXPECT_TRUE(holds(context, c.after));
        EXPECT_TRUE(records_are(context.pending_records(), c.records));
    }
}

// Texts with a zero unit inside, written "Grey|a": equal up to the zero to "Grey".
CCfString with_tail(const std::u16string& written)
{
    // The marker makes zero units readable in the case tables: "Grey|a" becomes the six units G,
    // r, e, y, zero, a.
    std::u16string units = written;
    std::replace(units.begin(), units.end(), u'|', u'\0');
    CFSTR made = nullptr;
    // The length is passed explicitly, since a zero-terminated pointer would end the text at its
    // first zero. A creation that fails gives an empty string, which then shows up as a mismatch
    // in the expectations.
    if (CfCreateCFSTRfromWCHAR(units.data(), static_cast<uint32_t>(units.size()), &made) != RESULT_OK) return {};
    // The held string takes over the new handle, so it is not destroyed here.
    return CCfString::adopt(made);
}

// The order is kept because it decides results: of several values that are equal up to a zero, the
// first one in the array is the one that stays.
std::vector<CCfString> tailed_strings(const std::vector<std::u16string>& written)
{
    std::vector<CCfString> out;
    for (const auto& text : written) out.push_back(with_tail(text));
    return out;
}

// The whole text of each value, a zero unit shown as '|'.
std::string whole_text(const CCfString& value)
{
    std::string out;
    // Counts by length and so goes on past a zero unit. That is what tells "Grey" from "Grey|b",
    // which the set treats as equal.
    for (uint32_t i = 0; i < value.length(); ++i) out += value.text()[i] == 0 ? '|' : static_cast<char>(value.text()[i]);
    return out;
}

// One line per value, in set order, such as "color Grey|b". The user is left out because the cases
// using this hold only alice, and a key without values gives no line.
std::vector<std::string> whole_values(const ProfileContext& context)
{
    std::vector<std::string> out;
    for (const auto& [user, keys] : context.users)
        for (const auto& [key, values] : keys)
            for (const CCfString& value : values) out.push_back(utf8(text_of(key)) + " " + whole_text(value));
    return out;
}

// Like lines_of, but the value is written whole, so a record that carries the wrong one of two
// equal values is noticed. The user is written without a check, which suits logs where each record
// names one.
std::vector<std::string> whole_records(const std::vector<ChangeRecord>& records)
{
    std::vector<std::string> out;
    for (const ChangeRecord& record : records)
        out.push_back(std::string(kind_name(record.kind)) + " " + utf8(text_of(record.user)) +
                      (record.key.has_record() ? " " + utf8(text_of(record.key)) : std::string()) +
                      (record.value.has_record() ? " " + whole_text(record.value) : std::string()));
    return out;
}

// One Add of many values (sorted and merged in at once) keeps a set in ordinal order: of equal
// values, up to a first zero unit, the one stored or the array's first stays, and the log
// records each value added once. Every case also holds for the same values added one by one.
TEST_F(StoreTest, AnAddOfManyValuesKeepsTheSetsRules)
{
    struct Case {
        const char* what;
        std::vector<std::u16string> before;  // values of alice's key "color", "|" a zero unit
        std::vector<std::u16string> removed;  // removed after the log began
        std::vector<std::u16string> added;    // in one Add
        std::vector<std::string> after;       // "color VALUE", whole texts
        std::vector<std::string> records;
    };
    // The first case gives twelve values of which eight differ, with capital B sorting before a.
    // In the third, "Grey|b" wins over the later "Grey|a" and "Grey", and the stored Blue wins
    // over "Blue|x", so ten values give seven records. In the last, adding Blue cancels its
    // removal, but "Red|x" is another text than the removed Red, so a removal and an addition both
    // remain.
    const Case cases[] = {
        {"a new key: each value once, in order", {}, {},
         {u"m", u"c", u"x", u"a", u"m", u"B", u"c", u"z", u"a", u"q", u"m", u"b"},
         {"color B", "color a", "color b", "color c", "color m", "color q", "color x", "color z"},
         {"user_present alice", "key_present alice color", "value_added alice color B", "value_added alice color a",
          "value_added alice color b", "value_added alice color c", "value_added alice color m",
          "value_added alice color q", "value_added alice color x", "value_added alice color z"}},
        {"values already there are no change", {u"Blue", u"Red"}, {},
         {u"Red", u"k", u"j", u"Blue", u"i", u"h", u"Red", u"g", u"f", u"e", u"d"},
         {"color Blue", "color Red", "color d", "color e", "color f", "color g", "color h", "color i", "color j",
          "color k"},
         {"value_added alice color d", "value_added alice color e", "value_added alice color f",
          "value_added alice color g", "value_added alice color h", "value_added alice color i",
          "value_added alice color j", "value_added alice color k"}},
        {"equal up to a zero: the stored value and the array's first stay",
         {u"Blue"}, {},
         {u"Grey|b", u"Blue|x", u"Grey|a", u"Grey", u"a", u"b", u"c", u"d", u"e", u"f"},
         {"color Blue", "color Grey|b", "color a", "color b", "color c", "color d", "color e", "color f"},
         {"value_added alice color Grey|b", "value_added alice color a", "value_added alice color b",
          "value_added alice color c", "value_added alice color d", "value_added alice color e",
          "value_added alice color f"}},
        {"a value removed and added again is no change; one equal up to a zero is both",
         {u"Blue", u"Red", u"Teal"}, {u"Blue", u"Red"},
         {u"Red|x", u"a", u"Blue", u"b", u"c", u"d", u"e", u"f", u"g"},
         {"color Blue", "color Red|x", "color Teal", "color a", "color b", "color c", "color d", "color e",
          "color f", "color g"},
         {"value_removed alice color Red", "value_added alice color Red|x", "value_added alice color a",
          "value_added alice color b", "value_added alice color c", "value_added alice color d",
          "value_added alice color e", "value_added alice color f", "value_added alice color g"}},
    };
    const Name user(u"alice");
    const Name key(u"color");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both ways must give the same set and the same records. Adding one by one begins the
        // first case with m, yet B is expected first, so the pending records follow the order of
        // the values and not the order of the calls.
        for (const bool at_once : {true, false}) {
            SCOPED_TRACE(at_once ? "in one Add" : "one by one");
            ProfileContext context(naming(u"Plant1"));
            if (!c.before.empty()) context.add(FoldedName(user.get()), FoldedName(key.get()), tailed_strings(c.before));
            // The values put in above count as stored; the removals and additions below count as
            // this host's changes.
            context.changes.clear();
            context.record_changes();
            if (!c.removed.empty()) {
                KeyPlace place;
                // The removal works on the place that this lookup fills in, so the test stops here
                // if the key is not found. In the case that removes values Teal remains, so the
                // key is not dropped along with them.
                ASSERT_EQ(context.find_key(FoldedName(user.get()), FoldedName(key.get()), &place), Lookup::found);
                context.remove_values(place, strings(c.removed));
            }
            const std::vector<CCfString> added = tailed_strings(c.added);
            if (at_once) {
                context.add(FoldedName(user.get()), FoldedName(key.get()), added);
            } else {
                for (const CCfString& value : added) context.add(FoldedName(user.get()), FoldedName(key.get()), {value});
            }
            EXPECT_EQ(whole_values(context), c.after);
            EXPECT_EQ(whole_records(context.pending_records()), c.records);
        }
    }
}

TEST_F(StoreTest, KeysOfDifferentUsersShareTheirName)
{
    ProfileContext context(naming(u"Plant1"));
    // The two spellings fold to one key name, and they belong to different users, so two separate
    // key maps need the same string.
    fill(context, {{u"alice", {{u"language", {u"en"}}}}, {u"bob", {{u"LANGUAGE", {u"de"}}}}});
    // Users are ordered by name: the first entry is alice and the next is bob, each with a single
    // key.
    const auto& alice_key = context.users.begin()->second.begin()->first;
    const auto& bob_key = std::next(context.users.begin())->second.begin()->first;
    // This checks identity, not equality: two strings with equal text in records of their own
    // would fail. The context's pool of key names holds the one name that both maps use.
    EXPECT_TRUE(alice_key.shares_record_with(bob_key));
    EXPECT_EQ(context.key_names.size(), 1u);
}

// Asks three lookups the same question and expects them to agree on where the search ended,
// whether at the user, at the key or with the values found.
TEST_F(StoreTest, LookupsStopWhereTheProfileEnds)
{
    ProfileContext context(naming(u"Plant1"));
    fill(context, {{u"alice", {{u"color", {u"Blue", u"Red"}}}}});
    struct Case {
        const char16_t* user;
        const char16_t* key;
        Lookup stop;
    };
    const Case cases[] = {
        {u"Alice", u"Color", Lookup::found},
        {u"bob", u"color", Lookup::no_user},
        {u"alice", u"size", Lookup::no_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.user) + "/" + utf8(c.key));
        const Name user(c.user);
        const Name key(c.key);
        const FoldedName user_name(user.get());
        const FoldedName key_name(key.get());
        // Starts from an answer that no case expects, so a lookup that leaves the output untouched
        // is caught.
        Lookup stop = Lookup::no_value;
        const VizAru::ValueSet* values = context.find_values(user_name, key_name, &stop);
        EXPECT_EQ(stop, c.stop);
        EXPECT_EQ(values != nullptr, c.stop == Lookup::found);
        if (values != nullptr) {
            EXPECT_EQ(values->size(), 2u);
        }
        KeyPlace place;
        EXPECT_EQ(context.find_key(user_name, key_name, &place), c.stop);
        // A user whose key is absent is still found; the answer is null just when the user itself
        // is not there.
        EXPECT_EQ(context.find_user(user_name) != nullptr, c.stop != Lookup::no_user);
    }
}

TEST_F(StoreTest, RemovalsTakeValuesKeysAndUsers)
{
    // Alice has one key with two values and one with a single value, while bob has a single key
    // with a single value. That gives a removal something to leave behind at each level, or
    // nothing.
    const Profile before{{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}}, {u"bob", {{u"k", {u"v"}}}}};
    enum class Step { value, values, key, user };
    struct Case {
        const char* what;
        Step step;
        const char16_t* user;
        const char16_t* key;
        std::vector<std::u16string> values;
        // The removals of several values and of a key give no answer of their own, so for those
        // steps this is the starting value, found.
        Lookup answer;
        Profile after;
        std::vector<std::string> records;
    };
    // Removing one value leaves its key in place even when it was the last, so size stays with an
    // empty list. Removing several values drops a key they empty, and then a user left without
    // keys. The records keep the two apart: "removed" is what the caller asked for, "dropped" is
    // what followed from it.
    const Case cases[] = {
        {"one value", Step::value, u"alice", u"color", {u"Red"}, Lookup::found,
         {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"L"}}}}, {u"bob", {{u"k", {u"v"}}}}},
         {"value_removed alice color Red"}},
        {"the last value keeps its key", Step::value, u"alice", u"size", {u"L"}, Lookup::found,
         {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {}}}}, {u"bob", {{u"k", {u"v"}}}}},
         {"value_removed alice size L"}},
        {"a value that is not there", Step::value, u"alice", u"color", {u"red"}, Lookup::no_value, before, {}},
        {"several values", Step::values, u"alice", u"color", {u"Red", u"Green"}, Lookup::found,
         {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"L"}}}}, {u"bob", {{u"k", {u"v"}}}}},
         {"value_removed alice color Red"}},
        {"several values empty their key", Step::values, u"alice", u"size", {u"L"}, Lookup::found,
         {{u"alice", {{u"color", {u"Blue", u"Red"}}}}, {u"bob", {{u"k", {u"v"}}}}},
         {"value_removed alice size L", "key_dropped alice size"}},
        {"several values empty their user", Step::values, u"bob", u"k", {u"v"}, Lookup::found,
         {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}}},
         {"value_removed bob k v", "key_dropped bob k", "user_dropped bob"}},
        {"a key", Step::key, u"alice", u"color", {}, Lookup::found,
         {{u"alice", {{u"size", {u"L"}}}}, {u"bob", {{u"k", {u"v"}}}}}, {"key_removed alice color"}},
        {"the last key takes its user", Step::key, u"bob", u"K", {}, Lookup::found,
         {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}}},
         {"key_removed bob k", "user_dropped bob"}},
        {"a user", Step::user, u"ALICE", nullptr, {}, Lookup::found, {{u"bob", {{u"k", {u"v"}}}}},
         {"user_removed alice"}},
        {"a user that is not there", Step::user, u"carol", nullptr, {}, Lookup::no_user, before, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileContext context(naming(u"Plant1"));
        fill(context, before);
        context.changes.clear();
        context.record_changes();
        const Name user(c.user);
        const FoldedName user_name(user.get());
        // Overwritten by the removal of a user or of one value; the other steps leave it as it is.
        Lookup answer = Lookup::found;
        if (c.step == Step::user) {
            answer = context.remove_user(user_name);
        } else {
            const Name key(c.key);
            KeyPlace place;
            // Every case that is not about a whole user names a key that exists, including the one
            // whose value is absent, so a failed lookup here is a failure of the test itself.
            ASSERT_EQ(context.find_key(user_name, FoldedName(key.get()), &place), Lookup::found);
            // The value is compared exactly, without folding: asking for red does not take Red and
            // answers no_value.
            if (c.step == Step::value) answer = context.remove_value(place, c.values.front().c_str());
            if (c.step == Step::values) context.remove_values(place, strings(c.values));
            if (c.step == Step::key) context.remove_key(place);
        }
        EXPECT_EQ(answer, c.answer);
        EXPECT_TRUE(holds(context, c.after));
        EXPECT_TRUE(records_are(context.pending_records(), c.records));
    }
}

TEST_F(StoreTest, AContextOfWholeTreesRecordsNothing)
{
    ProfileContext context(naming(u"Plant1"));
    // A new context keeps no log until record_changes is called. Until then additions and removals
    // change the users and leave no trace.
    EXPECT_EQ(context.change_log(), nullptr);
    fill(context, {{u"alice", {{u"color", {u"Blue"}}}}});
    const Name user(u"alice");
    EXPECT_EQ(context.remove_user(FoldedName(user.get())), Lookup::found);
    EXPECT_TRUE(context.changes.empty());
    context.record_changes();
    // Once recording is on, the answer is the context's own log, so what is written through the
    // pointer is what a commit takes.
    EXPECT_EQ(context.change_log(), &context.changes);
}

// Walks through a commit that fails and one that succeeds: the log is taken out, another change
// arrives meanwhile, the taken log is handed back, and the next commit has to see both.
TEST_F(StoreTest, AFailedCommitsChangesComeBackWithTheNext)
{
    ProfileContext context(naming(u"Plant1"));
    context.record_changes();
    fill(context, {{u"alice", {{u"color", {u"Blue"}}}}});
    const std::vector<std::string> first{"user_present alice", "key_present alice color", "value_added alice color Blue"};
    EXPECT_TRUE(records_are(context.pending_records(), first));

    // Taking moves the changes out, so whatever happens during the write collects in an empty log
    // and cannot be mistaken for part of the commit under way.
    VizAru::ChangeLog taken = context.take_changes();
    EXPECT_TRUE(context.changes.empty()) << "the commit took them";
    EXPECT_FALSE(taken.empty());

    // Meanwhile another change; then the write fails.
    fill(context, {{u"bob", {{u"k", {u"v"}}}}});
    // The log handed back waits apart from the current one; the two are not joined until the next
    // commit asks for its records.
    context.keep_unsent(std::move(taken));
    ASSERT_TRUE(context.unsent.has_value());

    EXPECT_TRUE(records_are(context.pending_records(),
                            {"user_present alice", "key_present alice color", "value_added alice color Blue",
                             "user_present bob", "key_present bob k", "value_added bob k v"}))
        << "the next commit writes both";
    // Asking for the pending records joined the waiting log with the current one, so nothing is
    // left waiting that a later call could add a second time.
    EXPECT_FALSE(context.unsent.has_value());

    // A written commit leaves nothing for the next.
    (void)context.take_changes();
    // The log taken just before was thrown away instead of being handed back, which is how a
    // successful write looks to the context.
    EXPECT_TRUE(records_are(context.pending_records(), {}));
}

TEST_F(StoreTest, BringingInReplacesTouchedUsersUnderOwnChanges)
{
    struct Case {
        const char* what;
        Profile incoming;
        // Users that the data source no longer holds; they go unless this host has changes of its
        // own that make them again.
        std::vector<std::u16string> gone;
        // When set, the incoming users are the complete stored context, so a user absent from them
        // is gone although nobody named it. In the last case bob disappears that way, while carol
        // stays because this host's uncommitted addition is applied again on top of nothing. Alice
        // takes the stored Red in place of Blue and keeps her own size.
        bool whole;
        Profile after;
    };
    // Loaded: alice and bob; this host then added carol's and alice's size (uncommitted).
    const Case cases[] = {
        {"nothing", {}, {}, false,
         {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"L"}}}}, {u"bob", {{u"k", {u"v"}}}}, {u"carol", {{u"k", {u"c"}}}}}},
        {"another host's value, under own changes", {{u"alice", {{u"color", {u"Blue", u"Green"}}}}}, {}, false,
         {{u"alice", {{u"color", {u"Blue", u"Green"}}, {u"size", {u"L"}}}},
          {u"bob", {{u"k", {u"v"}}}},
          {u"carol", {{u"k", {u"c"}}}}}},
        {"a user removed elsewhere", {}, {u"bob"}, false,
         {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"L"}}}}, {u"carol", {{u"k", {u"c"}}}}}},
        {"a whole context drops the users it lacks", {{u"alice", {{u"color", {u"Red"}}}}}, {}, true,
         {{u"alice", {{u"color", {u"Red"}}, {u"size", {u"L"}}}}, {u"carol", {{u"k", {u"c"}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileContext context(naming(u"Plant1"));
        fill(context, {{u"alice", {{u"color", {u"Blue"}}}}, {u"bob", {{u"k", {u"v"}}}}});
        context.changes.clear();
        context.record_changes();
        // Made after the log was started, unlike the filling above, so these are the uncommitted
        // changes that must survive the refresh.
        fill(context, {{u"alice", {{u"size", {u"L"}}}}, {u"carol", {{u"k", {u"c"}}}}});

        // A second context serves as a builder: filling it gives a user map with properly folded
        // names, in the form a data source's answer would have. It needs no name.
        ProfileContext stored(ParameterMap{});
        fill(stored, c.incoming);
        std::vector<CCfString> gone = strings(c.gone);
        context.bring_in(stored.users, gone, c.whole);
        EXPECT_TRUE(holds(context, c.after));
        EXPECT_FALSE(context.changes.empty()) << "own changes stay uncommitted";
    }
}

// A replacement empties the context and hands it over whole at the next commit, after a record
// that clears the stored one: whatever was logged before counts no more, a refresh brings
// nothing in, a failed commit stays whole, and a written one ends it.
TEST_F(StoreTest, AReplacementHandsTheContextOverWhole)
{
    ProfileContext context(naming(u"Plant1"));
    fill(context, {{u"alice", {{u"color", {u"Blue"}}}}, {u"bob", {{u"k", {u"v"}}}}});
    context.changes.clear();
    context.record_changes();
    fill(context, {{u"bob", {{u"k", {u"w"}}}}});
    // Receives the users that were in the context, both alice and bob, so the caller holds the old
    // content while the context starts again empty.
    VizAru::UserMap away;
    ASSERT_TRUE(context.start_replace(away));
    EXPECT_EQ(away.size(), 2u);
    EXPECT_TRUE(context.users.empty());
    // The w that was logged for bob before the replacement does not appear: clearing the stored
    // context makes it pointless.
    EXPECT_TRUE(records_are(context.pending_records(), {"context_cleared"})) << "an empty restore clears the store";

    fill(context, {{u"carol", {{u"k", {u"c"}}}}});
    const std::vector<std::string> whole{"context_cleared", "user_present carol", "key_present carol k",
                                         "value_added carol k c"};
    EXPECT_TRUE(records_are(context.pending_records(), whole));

    ProfileContext stored(ParameterMap{});
    fill(stored, {{u"alice", {{u"color", {u"Red"}}}}, {u"dave", {{u"k", {u"d"}}}}});
    std::vector<CCfString> gone = strings({u"carol"});
    // Tried as a partial and as a whole answer. Each offers alice and dave and names carol as
    // gone, yet carol stays and nobody joins her, since the replacement will overwrite whatever
    // other hosts stored.
    for (const bool everything : {false, true}) context.bring_in(stored.users, gone, everything);
    EXPECT_TRUE(holds(context, {{u"carol", {{u"k", {u"c"}}}}})) << "nothing of other hosts comes in";

    VizAru::ChangeLog taken = context.take_changes();
    // Added while the commit is under way. When that commit fails, erin has to follow carol behind
    // the one clearing record.
    fill(context, {{u"erin", {{u"k", {u"e"}}}}});
    context.keep_unsent(std::move(taken));
    EXPECT_TRUE(records_are(context.pending_records(),
                            {"context_cleared", "user_present carol", "key_present carol k", "value_added carol k c",
                             "user_present erin", "key_present erin k", "value_added erin k e"}))
        << "a failed commit stays whole, with what came after it";

    (void)context.take_changes();
    fill(context, {{u"frank", {{u"k", {u"f"}}}}});
    // After the successful write the context records single changes again: there is no clearing
    // record, and neither carol nor erin is sent a second time.
    EXPECT_TRUE(records_are(context.pending_records(), {"user_present frank", "key_present frank k", "value_added frank k f"}))
        << "a written replacement is over";

    ProfileContext trees(naming(u"Plant2"));
    VizAru::UserMap none;
    EXPECT_FALSE(trees.start_replace(none)) << "a context without a log cannot be replaced whole";
}

// Each stored value counts once, however often an array names it: the first removal cancels the
// value's addition, and a second must not record it as removed (the next Add would cancel that,
// and the value would never reach the data source).
TEST_F(StoreTest, AnArrayNamingAValueTwiceRemovesItOnce)
{
    ProfileContext context(naming(u"Plant1"));
    fill(context, {{u"alice", {{u"color", {u"Blue"}}}}});
    context.changes.clear();
    context.record_changes();
    // Red is this host's uncommitted addition, while Blue counts as stored. Blue also keeps the
    // key alive when Red is taken out again.
    fill(context, {{u"alice", {{u"color", {u"Red"}}}}});
    const Name user(u"alice");
    const Name key(u"color");
    KeyPlace place;
    ASSERT_EQ(context.find_key(FoldedName(user.get()), FoldedName(key.get()), &place), Lookup::found);
    // The first Red cancels the pending addition. The later ones find nothing to remove, and RED
    // is a different value, so no record is left.
    context.remove_values(place, strings({u"Red", u"Red", u"RED", u"Red"}));
    EXPECT_TRUE(records_are(context.pending_records(), {})) << "added and removed again";
    fill(context, {{u"alice", {{u"color", {u"Red"}}}}});
    EXPECT_TRUE(records_are(context.pending_records(), {"value_added alice color Red"}));
}

// After a refresh a host's own changes count from what it brought in, and a key that goes takes
// a user left without keys with it, as the data sources apply the records.
TEST_F(StoreTest, BringingInCountsOwnChangesFromWhatIsStored)
{
    // What this host does after the refresh. The follow-up shows which changes the log still
    // counts as its own, which the profile alone would not reveal.
    enum class Then { nothing, add_red, add_blue, remove_red };
    struct Case {
        const char* what;
        Profile own;                // added by this host after the load (uncommitted)
        std::vector<std::u16string> own_removed;  // values of alice's color removed by this host
        bool remove_size;           // RemoveKey of alice's size by this host
        Profile incoming;           // alice as another host left the store
        Then then;
        Profile after;
        std::vector<std::string> records;
    };
    // Loaded: alice{color:[Blue] size:[L]}.
    const Case cases[] = {
        {"an own value that another host added too, removed again", {{u"alice", {{u"color", {u"Red"}}}}}, {}, false,
         {{u"alice", {{u"color", {u"Blue", u"Red"}}, {u"size", {u"L"}}}}}, Then::remove_red,
         {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"L"}}}}}, {"value_removed alice color Red"}},
        {"an own removal that another host made too, added again", {}, {u"Blue"}, false,
         {{u"alice", {{u"color", {u"Green"}}, {u"size", {u"L"}}}}}, Then::add_blue,
         {{u"alice", {{u"color", {u"Blue", u"Green"}}, {u"size", {u"L"}}}}}, {"value_added alice color Blue"}},
        {"an own value that the store lacks stays added", {{u"alice", {{u"color", {u"Red"}}}}}, {}, false,
         {{u"alice", {{u"color", {u"Green"}}, {u"size", {u"L"}}}}}, Then::nothing,
         {{u"alice", {{u"color", {u"Green", u"Red"}}, {u"size", {u"L"}}}}}, {"value_added alice color Red"}},
        {"an own RemoveKey of the only key left takes the user", {}, {}, true, {{u"alice", {{u"size", {u"L"}}}}},
         Then::nothing, {}, {"key_removed alice size", "user_dropped alice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileContext context(naming(u"Plant1"));
        fill(context, {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"L"}}}}});
        context.changes.clear();
        context.record_changes();
        // From here on the changes are this host's: additions first, then the removal of single
        // values, then the removal of a whole key.
        fill(context, c.own);
        const Name user(u"alice");
        const FoldedName user_name(user.get());
        const Name color(u"color");
        const Name size(u"size");
        KeyPlace place;
        for (const auto& value : c.own_removed) {
            ASSERT_EQ(context.find_key(user_name, FoldedName(color.get()), &place), Lookup::found);
            EXPECT_EQ(context.remove_value(place, value.c_str()), Lookup::found);
        }
        if (c.remove_size) {
            ASSERT_EQ(context.find_key(user_name, FoldedName(size.get()), &place), Lookup::found);
            context.remove_key(place);
        }

        ProfileContext stored(ParameterMap{});
        fill(stored, c.incoming);
        // Own changes are measured anew against the incoming users. An added Red that is now
        // stored stops being a change, and so does the removal of a Blue that is no longer stored.
        // An added Red that the store lacks stays pending.
        context.bring_in(stored.users, {}, false);
        if (c.then == Then::add_red) fill(context, {{u"alice", {{u"color", {u"Red"}}}}});
        if (c.then == Then::add_blue) fill(context, {{u"alice", {{u"color", {u"Blue"}}}}});
        // Were Red still counted as an own addition, removing it would just cancel that and leave
        // no record, and the stored Red would survive the commit. The expected value_removed shows
        // it is counted as stored.
        if (c.then == Then::remove_red) {
            ASSERT_EQ(context.find_key(user_name, FoldedName(color.get()), &place), Lookup::found);
            EXPECT_EQ(context.remove_value(place, u"Red"), Lookup::found);
        }
        EXPECT_TRUE(holds(context, c.after));
        EXPECT_TRUE(records_are(context.pending_records(), c.records));
    }
}

// A user that this host made and emptied again is nothing of its own once a refresh brings the
// stored one in: the commit must not make the user again (keyless) where another host removes it.
TEST_F(StoreTest, AUserMadeAndEmptiedHereIsNotMadeAgainAfterARefresh)
{
    ProfileContext context(naming(u"Plant1"));
    // The log runs from the start on an empty context, so bob is known to this host as its own
    // creation and not as a stored user.
    context.record_changes();
    fill(context, {{u"bob", {{u"k2", {u"3"}}}}});
    const Name user(u"bob");
    const Name key(u"k2");
    KeyPlace place;
    ASSERT_EQ(context.find_key(FoldedName(user.get()), FoldedName(key.get()), &place), Lookup::found);
    // The key was bob's last, so the user goes with it and the context is empty again.
    context.remove_key(place);
    ASSERT_TRUE(holds(context, {}));

    ProfileContext stored(ParameterMap{});
    fill(stored, {{u"bob", {{u"k2", {u"1"}}}}});
    // The stored k2 comes in with value 1 although a k2 was removed here: that one was this host's
    // own and had not been stored, so there is no removal to apply to the incoming key.
    context.bring_in(stored.users, {}, false);
    EXPECT_TRUE(holds(context, {{u"bob", {{u"k2", {u"1"}}}}}));
    EXPECT_TRUE(records_are(context.pending_records(), {}));
}

// A value removed in a commit that failed, then one equal to it up to a zero unit added: the
// next commit writes both, as one log would, and the store ends with the new text.
TEST_F(StoreTest, AFailedRemovalAndAnAdditionEqualUpToAZeroAreBothWritten)
{
    ProfileContext context(naming(u"Plant1"));
    fill(context, {{u"alice", {{u"color", {u"Blue"}}}}});
    context.changes.clear();
    context.record_changes();
    const Name user(u"alice");
    const Name key(u"color");
    KeyPlace place;
    ASSERT_EQ(context.find_key(FoldedName(user.get()), FoldedName(key.get()), &place), Lookup::found);
    EXPECT_EQ(context.remove_value(place, u"Blue"), Lookup::found);
    (void)context.pending_records();
    // The taken log holds the removal of Blue, so the addition below lands in a fresh log and
    // cannot meet the removal until the two are joined.
    VizAru::ChangeLog taken = context.take_changes();

    // The count of six is needed because a literal read up to its first zero would give just Blue.
    // The text is Blue, a zero unit and x.
    const std::u16string tailed(u"Blue\0x", 6);
    CFSTR made = nullptr;
    ASSERT_EQ(CfCreateCFSTRfromWCHAR(tailed.data(), 6, &made), RESULT_OK);
    context.add(FoldedName(user.get()), FoldedName(key.get()), {CCfString::adopt(made)});
    context.keep_unsent(std::move(taken));
    const std::vector<ChangeRecord> records = context.pending_records();
    // Two records mean that the addition did not cancel the removal, although the set treats both
    // values as equal.
    ASSERT_EQ(records.size(), 2u);
    // The removal has to come first: as the two values compare equal, removing after adding would
    // hit the new text.
    EXPECT_EQ(records[0].kind, ChangeRecord::Kind::value_removed);
    // The lengths tell the two apart where the comparison does not: four units for the old text,
    // six for the new one.
    EXPECT_EQ(records[0].value.length(), 4u);
    EXPECT_EQ(records[1].kind, ChangeRecord::Kind::value_added);
    EXPECT_EQ(records[1].value.length(), 6u);
}

// A value removed here from a user that another host then removed whole is no change any more:
// the commit must not take the value from a user made there again meanwhile.
TEST_F(StoreTest, AnOwnRemovalFromAUserRemovedElsewhereIsNoChange)
{
    ProfileContext context(naming(u"Plant1"));
    fill(context, {{u"alice", {{u"color", {u"Blue"}}}}});
    context.changes.clear();
    context.record_changes();
    const Name user(u"alice");
    const Name key(u"color");
    KeyPlace place;
    ASSERT_EQ(context.find_key(FoldedName(user.get()), FoldedName(key.get()), &place), Lookup::found);
    EXPECT_EQ(context.remove_value(place, u"Blue"), Lookup::found);

    std::vector<CCfString> gone = strings({u"alice"});
    // The answer holds no users and names alice as gone, as when another host removed her whole.
    context.bring_in(VizAru::UserMap{}, gone, false);
    // An own removal does not bring the user back. An own addition would, as carol's does when a
    // whole context comes in without her.
    EXPECT_TRUE(holds(context, {}));
    EXPECT_TRUE(records_are(context.pending_records(), {}));
}

}  // namespace
