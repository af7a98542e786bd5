// The one reader and writer of the exchange shape on their own: which calls `visit` makes on
// the received objects and in which order, where it stops and with what, how a visitor goes on
// past a fault, and that `build` makes what `visit` reads back.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/mapobject/exchange_tree.h"
#include "tests/support/component_host.h"

using VizAru::CCfString;
namespace exchange = VizAru::exchange;
using exchange::Fault;
using exchange::Level;

namespace {

// Raised by TestMap's constructor and lowered by its destructor, so a reference that a walk failed
// to return shows as a count above 0 in TearDown.
int g_live_maps = 0;

// Calls on the test's objects, in order: "<map> <operation> [index]".
std::vector<std::string> g_calls;

// A map object with its entries in the order given, misbehaving where asked. Not cf::implements:
// its QueryInterface records each call and may answer a success that stores nothing.
class TestMap final : public ICfMapStringToVariant {
public:
    // How QueryInterface answers: with the map, with RESULT_NO_INTERFACE, or with a success that
    // leaves the output null.
    enum class Query { map, refuses, null_success };
    struct Entry {
        std::optional<std::u16string> name;  // none: GetNameAt succeeds and stores nothing
        CfVariant value{};                   // owned
    };
    // The object starts with count 0 and the com_ptr takes the first reference.
    static cf::com_ptr<TestMap> make(std::string label) { return cf::com_ptr<TestMap>(new TestMap(std::move(label))); }
    TestMap(const TestMap&) = delete;
    TestMap& operator=(const TestMap&) = delete;

    Query query = Query::map;
    CFRESULT count_result = RESULT_OK;
    // The index at which the call fails; an empty optional equals no index, so by default none
    // does.
    std::optional<uint32_t> name_fails_at;
    std::optional<uint32_t> value_fails_at;
    CFRESULT failure = RESULT_FAIL;  // what a failing GetNameAt or GetAt answers
    std::vector<Entry> entries;

    void add(std::optional<std::u16string> name, const CfVariant& value)
    {
        // The entry gets its own copy of the variant, and with it its own reference to an object,
        // so callers may pass a borrowed one from `holding`.
        Entry entry{std::move(name), {}};
        (void)CfVariantCopy(&entry.value, &value);
        // The vector's element takes over the variant bits; the local entry has no destructor that
        // would clear them.
        entries.push_back(entry);
    }

    uint32_t CF_CALL AddRef() noexcept override { return ++count_; }
    uint32_t CF_CALL Release() noexcept override
    {
        // The new count is kept in a local because the member is gone after the delete.
        const uint32_t now = --count_;
        if (now == 0) delete this;
        return now;
    }
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override
    {
        // Recorded before the answer is chosen, so refused queries appear in the call list too.
        g_calls.push_back(label_ + " query");
        if (out == nullptr) return RESULT_NULL_POINTER;
        *out = nullptr;
        if (query == Query::refuses) return RESULT_NO_INTERFACE;
        if (query == Query::null_success) return RESULT_OK;
        if (!CfGuidEqual(iid, &IID_ICfMapStringToVariant)) return RESULT_NO_INTERFACE;
        *out = static_cast<ICfMapStringToVariant*>(this);
        AddRef();
        return RESULT_OK;
    }
    CFRESULT CF_CALL GetCount(uint32_t* count) noexcept override
    {
        g_calls.push_back(label_ + " count");
        *count = static_cast<uint32_t>(entries.size());
        // The count is stored even when the result is a failure, which lets a test see whether a
        // walk that goes on uses what the call left.
        return count_result;
    }
    CFRESULT CF_CALL GetAt(uint32_t index, CfVariant* value) noexcept override
    {
        g_calls.push_back(label_ + " at " + std::to_string(index));
        if (index >= entries.size()) return RESULT_FAIL;
        // Unlike GetNameAt, a failing GetAt stores nothing, so the reader's variant stays as it
        // was before the call.
        if (value_fails_at == index) return failure;
        return CfVariantCopy(value, &entries[index].value);
    }
    CFRESULT CF_CALL GetAtRef(uint32_t, CfVariant**) noexcept override { return RESULT_FAIL; }
    CFRESULT CF_CALL Contains(CFSTR, bool*) noexcept override { return RESULT_FAIL; }
    CFRESULT CF_CALL GetNameAt(uint32_t index, CFSTR* name) noexcept override
    {
        g_calls.push_back(label_ + " name " + std::to_string(index));
        if (index >= entries.size()) return RESULT_FAIL;
        // A failing call that stores a string all the same: the reader must destroy it.
        if (entries[index].name) *name = CfCreateString(entries[index].name->c_str());
        return name_fails_at == index ? failure : RESULT_OK;
    }
    CFRESULT CF_CALL Lookup(CFSTR, CfVariant*) noexcept override { return RESULT_FAIL; }

private:
    explicit TestMap(std::string label) : label_(std::move(label)) { ++g_live_maps; }
    ~TestMap()
    {
        for (auto& entry : entries) (void)CfVariantClear(&entry.value);
        --g_live_maps;
    }
    std::string label_;
    uint32_t count_ = 0;
};

CfVariant holding(ICfMapStringToVariant* object, uint16_t tag = CF_VT_UNKNOWN)
{
    CfVariant value;
    (void)CfVariantInit(&value);
    value.vt = tag;
    // Converted to ICfUnknown before it is stored, because the walk casts the raw pointer back to
    // that type.
    value.v.unk = static_cast<ICfUnknown*>(object);
    return value;  // borrowed: CfVariantCopy takes the reference an entry keeps
}

// alice: {color: [Blue, Red]}, bob: {} as test objects: root, "alice", "color", "bob".
struct Tree {
    // The members keep one reference to each map for the test, beside the one held by the parent's
    // entry: root ends with a count of 1, the others with 2.
    cf::com_ptr<TestMap> root = TestMap::make("root");
    cf::com_ptr<TestMap> alice = TestMap::make("alice");
    cf::com_ptr<TestMap> color = TestMap::make("color");
    cf::com_ptr<TestMap> bob = TestMap::make("bob");
    Tree()
    {
        const CfVariant text = support::integer_variant(0);  // the values' entries are never looked into
        color->add(u"Blue", text);
        color->add(u"Red", text);
        // The entry refers to the same object as the member, so a test can still make `alice` or
        // `color` misbehave after the tree has been put together.
        alice->add(u"color", holding(color.get()));
        root->add(u"alice", holding(alice.get()));
        root->add(u"bob", holding(bob.get()));
    }
};

// Every callback as a line: "user alice", "key color", "value Blue", "end key", "end user",
// "fault <fault> <level> <code>".
class Recorder final : public exchange::Visitor {
public:
    // With false the first fault ends the walk, as it does with the base class; with true each
    // fault is recorded and passed over.
    explicit Recorder(bool go_on_all = false) : go_on_all_(go_on_all) {}
    void user(cf::unique_string& name, const CfVariant&) override { lines.push_back("user " + text(name)); }
    void user_end() override { lines.push_back("end user"); }
    void key(cf::unique_string& name, const CfVariant&) override { lines.push_back("key " + text(name)); }
    void key_end() override { lines.push_back("end key"); }
    void value(cf::unique_string& name, const CfVariant&) override { lines.push_back("value " + text(name)); }
    bool go_on(const exchange::Outcome& fault) override
    {
        // Fault and level are written as their enumerator numbers: "fault 3 1" is not_map at keys,
        // "fault 5 0" is name_failed at users.
        lines.push_back("fault " + std::to_string(static_cast<int>(fault.fault)) + " " +
                        std::to_string(static_cast<int>(fault.level)) + " " + std::to_string(fault.code));
        return go_on_all_;
    }
    std::vector<std::string> lines;

private:
    // A null handle gets its own mark, so a name that was not stored cannot pass for an empty one.
    static std::string text(const cf::unique_string& name) { return name ? support::utf8(support::text_of(name.get())) : "<null>"; }
    bool go_on_all_;
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& line : lines) out += "\n    " + line;
    return out.empty() ? " (none)" : out;
}

::testing::AssertionResult same_lines(const std::vector<std::string>& expected, const std::vector<std::string>& actual)
{
    // The lists are compared whole, so a missing, extra or reordered line fails the test, and both
    // lists are printed.
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected" << joined(expected) << "\n  actual" << joined(actual);
}

class ExchangeTreeTest : public support::ComponentTest {
protected:
    void SetUp() override
    {
        ComponentTest::SetUp();
        // The call list is global and would otherwise still hold the calls of the test before.
        g_calls.clear();
    }
    void TearDown() override
    {
        // By now the locals of the test body are destroyed, so a map still alive is held by a
        // reference that was not given back.
        EXPECT_EQ(g_live_maps, 0) << "test objects left alive";
        ComponentTest::TearDown();
    }
};

TEST_F(ExchangeTreeTest, WalksEveryLevelInTheMapsOrderWithTheImportsCalls)
{
    {
        Tree tree;
        // Borrowed, so this variant adds nothing to the root's count in the check at the end.
        const CfVariant root = holding(tree.root.get());
        Recorder recorder;
        const exchange::Outcome outcome = exchange::visit(root, recorder);
        EXPECT_TRUE(outcome);
        EXPECT_EQ(outcome.code, RESULT_OK);
        // The empty map of bob still gives a start and an end, with no key between them.
        EXPECT_TRUE(same_lines({"user alice", "key color", "value Blue", "value Red", "end key", "end user", "user bob",
                                "end user"},
                               recorder.lines));
        // The walk goes depth first: bob's name and entry are read only after alice's whole
        // subtree. In each round the name is read before the value, and each inner map is queried
        // right after its own entry.
        EXPECT_TRUE(same_lines({"root query", "root count", "root name 0", "root at 0", "alice query", "alice count",
                                "alice name 0", "alice at 0", "color query", "color count", "color name 0",
                                "color at 0", "color name 1", "color at 1", "root name 1", "root at 1", "bob query",
                                "bob count"},
                               g_calls));
        // Every reference that the walk took is given back.
        for (TestMap* map : {tree.root.get(), tree.alice.get(), tree.color.get(), tree.bob.get()}) {
            // AddRef answers the count after adding one: 1 + 1 for the root, 2 + 1 for the others.
            // A reference kept by the walk would make it higher.
            const uint32_t now = map->AddRef();
            map->Release();
            EXPECT_EQ(now, map == tree.root.get() ? 2u : 3u) << "one reference of the test, one of the parent's entry";
        }
    }
}

TEST_F(ExchangeTreeTest, AWalkFromTheKeysLevelReadsOneUsersMap)
{
    Tree tree;
    const CfVariant user = holding(tree.alice.get());
    Recorder recorder;
    // The variant does not tell its own level; the argument makes the walk report alice's entries
    // as keys and not as users.
    EXPECT_TRUE(exchange::visit(user, recorder, Level::keys));
    EXPECT_TRUE(same_lines({"key color", "value Blue", "value Red", "end key"}, recorder.lines));
}

TEST_F(ExchangeTreeTest, ANameThatStoresNothingIsANullName)
{
    auto root = TestMap::make("root");
    auto keys = TestMap::make("keys");
    // Without a name, GetNameAt succeeds and leaves the reader's string null. The inner map is
    // empty, so only the user's start and end are expected.
    root->add(std::nullopt, holding(keys.get()));
    Recorder recorder;
    EXPECT_TRUE(exchange::visit(holding(root.get()), recorder));
    EXPECT_TRUE(same_lines({"user <null>", "end user"}, recorder.lines));
}

// Where each kind of fault stops the walk, with what it answers, and what was called before.
TEST_F(ExchangeTreeTest, TheFirstFaultEndsTheWalk)
{
    // A code of the test's own: the cases that expect it show that the walk hands on the failing
    // call's answer and does not put RESULT_FAIL in its place.
    constexpr CFRESULT kOwnCode = static_cast<CFRESULT>(0x80000123u);
    struct Case {
        const char* name;
        // Changes the fresh tree or its root variant before the walk starts.
        std::function<void(Tree&, CfVariant&)> spoil;
        Fault fault;
        Level level;
        CFRESULT code;
        std::vector<std::string> lines;  // callbacks before the fault
    };
    // The cases go down the tree from the root variant to a value's entry. A root that yields no
    // map is reported at users, and a user's entry without one at keys, since the level is that of
    // the map that was wanted.
    const Case cases[] = {
        {"root is an integer", [](Tree&, CfVariant& root) { root = support::integer_variant(7); }, Fault::not_object, Level::users,
         RESULT_FAIL, {}},
        {"root carries the array flag", [](Tree&, CfVariant& root) { root.vt = CF_VT_UNKNOWN | CF_VT_ARRAY; },
         Fault::not_object, Level::users, RESULT_FAIL, {}},
        {"root is a null object", [](Tree&, CfVariant& root) { root.v.unk = nullptr; }, Fault::no_object,
         Level::users, RESULT_FAIL, {}},
        {"root by a null reference", [](Tree&, CfVariant& root) {
             // Here the address of the pointer is null, while in the case before it the pointer
             // itself is; both give no_object.
             root.vt |= CF_VT_BYREF;
             root.v.byref = nullptr;
         },
         Fault::no_object, Level::users, RESULT_FAIL, {}},
        {"root refuses the map", [](Tree& t, CfVariant&) { t.root->query = TestMap::Query::refuses; },
         Fault::not_map, Level::users, RESULT_FAIL, {}},
        {"root answers the map with null", [](Tree& t, CfVariant&) { t.root->query = TestMap::Query::null_success; },
         Fault::not_map, Level::users, RESULT_FAIL, {}},
        {"root's count fails", [&](Tree& t, CfVariant&) { t.root->count_result = kOwnCode; }, Fault::count_failed,
         Level::users, kOwnCode, {}},
        {"a user's name fails", [&](Tree& t, CfVariant&) { t.root->name_fails_at = 1;
             // Index 1 is bob, so alice's subtree is reported in full before the fault.
             t.root->failure = kOwnCode; },
         Fault::name_failed, Level::users, kOwnCode,
         {"user alice", "key color", "value Blue", "value Red", "end key", "end user"}},
        {"a user's value fails", [&](Tree& t, CfVariant&) { t.root->value_fails_at = 0;
             // Index 0 is alice: her name has been read by then, but the callback comes only after
             // GetAt, so no user is reported.
             t.root->failure = kOwnCode; },
         Fault::value_failed, Level::users, kOwnCode, {}},
        {"a user's map refuses", [](Tree& t, CfVariant&) { t.alice->query = TestMap::Query::refuses; },
         Fault::not_map, Level::keys, RESULT_FAIL, {"user alice"}},
        {"a key's count fails", [&](Tree& t, CfVariant&) { t.color->count_result = kOwnCode; }, Fault::count_failed,
         Level::values, kOwnCode, {"user alice", "key color"}},
        {"a value's name fails", [&](Tree& t, CfVariant&) { t.color->name_fails_at = 1;
             // Index 1 is "Red", so "Blue" has been reported; the open key and user get no end
             // line, because the walk returns at once.
             t.color->failure = kOwnCode; },
         Fault::name_failed, Level::values, kOwnCode, {"user alice", "key color", "value Blue"}},
        {"a value's entry fails", [&](Tree& t, CfVariant&) { t.color->value_fails_at = 0;
             // The fault comes at "Blue", the first entry, after its name was read and before the
             // value callback.
             t.color->failure = kOwnCode; },
         Fault::value_failed, Level::values, kOwnCode, {"user alice", "key color"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its own tree, so no misbehaviour carries over to the next.
        Tree tree;
        CfVariant root = holding(tree.root.get());
        c.spoil(tree, root);
        Recorder recorder;
        const exchange::Outcome outcome = exchange::visit(root, recorder);
        EXPECT_FALSE(outcome);
        EXPECT_EQ(outcome.fault, c.fault);
        EXPECT_EQ(outcome.level, c.level);
        EXPECT_EQ(outcome.code, c.code);
        std::vector<std::string> lines = c.lines;
        // The fault must be the last line: after go_on has answered false, the visitor is not
        // called again.
        lines.push_back("fault " + std::to_string(static_cast<int>(c.fault)) + " " +
                        std::to_string(static_cast<int>(c.level)) + " " + std::to_string(c.code));
        EXPECT_TRUE(same_lines(lines, recorder.lines));
    }
}

TEST_F(ExchangeTreeTest, AnArrayUnderAnInterfaceTagIsNotTakenForAnObject)
{
    const CfSafeArrayBound bound{1, 0};
    CfSafeArray* array = CfSafeArrayCreate(CF_VT_STRING, 1, &bound);  // read as an object, it would crash
    ASSERT_NE(array, nullptr);
    // Both tags name an interface type once the array flag is masked off, so only the separate
    // test of the flag keeps the walk from calling into the array.
    for (const uint16_t tag : {uint16_t(CF_VT_ARRAY | CF_VT_UNKNOWN), uint16_t(CF_VT_ARRAY | CF_VT_OBJECT)}) {
        CfVariant value;
        (void)CfVariantInit(&value);
        value.vt = tag;
        value.v.array = array;
        // The root variant is checked in the same way whatever level the walk starts from.
        for (const Level top : {Level::users, Level::keys}) {
            Recorder recorder;
            const exchange::Outcome outcome = exchange::visit(value, recorder, top);
            EXPECT_EQ(outcome.fault, Fault::not_object);
            EXPECT_EQ(outcome.code, RESULT_FAIL);
        }
    }
    // The variants only borrowed the array, and it must still be whole after the four walks.
    EXPECT_EQ(CfSafeArrayDestroy(array), RESULT_OK);
}

TEST_F(ExchangeTreeTest, AVisitorThatGoesOnSkipsWhatItCannotHave)
{
    Tree tree;
    tree.alice->query = TestMap::Query::refuses;
    // Bob's name call fails but stores the string all the same, so the walk that goes on still
    // reports him by name.
    tree.root->name_fails_at = 1;
    tree.root->add(u"carol", support::integer_variant(3));
    Recorder recorder(true);
    // The outcome is true although three faults occurred: each was passed over and the walk
    // reached its end.
    EXPECT_TRUE(exchange::visit(holding(tree.root.get()), recorder));
    const std::string fail = std::to_string(RESULT_FAIL);
    // Alice's fault comes between her start and end, since her entry is reported before its map is
    // asked for. Bob's comes before his start, since the name is read first. Carol's integer gives
    // not_object, 1, at keys, 1.
    EXPECT_TRUE(same_lines({"user alice", "fault 3 1 " + fail, "end user", "fault 5 0 " + fail, "user bob", "end user",
                            "user carol", "fault 1 1 " + fail, "end user"},
                           recorder.lines));
}

TEST_F(ExchangeTreeTest, AFailedCountIsTakenAsTheCallLeftIt)
{
    Tree tree;
    tree.color->count_result = RESULT_FAIL;  // after storing the count
    Recorder recorder(true);
    EXPECT_TRUE(exchange::visit(holding(tree.root.get()), recorder));
    // The failed count, 4 at level 2, had stored 2, so both values are still read.
    EXPECT_TRUE(same_lines({"user alice", "key color", "fault 4 2 " + std::to_string(RESULT_FAIL), "value Blue",
                            "value Red", "end key", "end user", "user bob", "end user"},
                           recorder.lines));
}

using exchange::UnitTexts;

using Users = std::map<std::u16string, std::map<std::u16string, std::set<std::u16string>>>;

// Reads a tree back into the plain form, checking that every value's entry holds its name.
class Reader final : public exchange::Visitor {
public:
    void user(cf::unique_string& name, const CfVariant& value) override
    {
        EXPECT_EQ(value.vt, CF_VT_UNKNOWN);
        // The entry is created even if no key follows, so a user without keys survives the round
        // trip. The pointer stays good while more users are added, because std::map does not move
        // its elements.
        keys_ = &users[support::text_of(name.get())];
    }
    void key(cf::unique_string& name, const CfVariant& value) override
    {
        EXPECT_EQ(value.vt, CF_VT_UNKNOWN);
        // Relies on `user` having set `keys_` first, so this reader fits only walks that start at
        // the users level.
        values_ = &(*keys_)[support::text_of(name.get())];
    }
    void value(cf::unique_string& name, const CfVariant& value) override
    {
        EXPECT_EQ(value.vt, CF_VT_STRING);
        if (value.vt == CF_VT_STRING) {
            // `UnitTexts` writes the text twice, as the entry's name and as its string, and the
            // two must agree.
            EXPECT_EQ(support::text_of(value.v.str), support::text_of(name.get()));
        }
        values_->insert(support::text_of(name.get()));
    }
    Users users;

private:
    // Where the following callbacks put their names: `user` sets the first, `key` the second, and
    // each later user or key replaces it.
    std::map<std::u16string, std::set<std::u16string>>* keys_ = nullptr;
    std::set<std::u16string>* values_ = nullptr;
};

TEST_F(ExchangeTreeTest, BuildMakesWhatVisitReadsBack)
{
    // The shapes run from no users, through a user without keys and a key without values, to full
    // trees. "Red" and "red" must stay two values. In the last case the lengths are given because
    // a literal alone would end at its first zero; "a" and "a" followed by a zero and "b" must
    // stay two users, and a single zero must differ from an empty value.
    const Users cases[] = {
        {},
        {{u"alice", {}}},
        {{u"alice", {{u"color", {}}}}},
        {{u"alice", {{u"color", {u"Blue", u"Red", u"red"}}, {u"size", {u"L"}}}}, {u"bob", {{u"lang", {u"de"}}}}},
        {{std::u16string(u"a\0b", 3), {{std::u16string(u"k\0", 2), {std::u16string(u"\0", 1), u""}}}}, {u"a", {}}},
    };
    for (const Users& users : cases) {
        SCOPED_TRACE(std::to_string(users.size()) + " users");
        cf::unique_variant tree;
        // `hand_out` only initialises its target, which suits a new handle; the handle then owns
        // the tree and releases it at the end of the round.
        exchange::hand_out(exchange::build(users, UnitTexts{}), tree.get());
        EXPECT_EQ(tree.vt(), CF_VT_UNKNOWN);
        Reader reader;
        EXPECT_TRUE(exchange::visit(*tree.get(), reader));
        // Comparing the whole maps also catches lost empty users or keys and names cut at an inner
        // zero.
        EXPECT_EQ(reader.users, users);
    }
}

TEST_F(ExchangeTreeTest, BuildMakesOneLevelAlone)
{
    const std::map<std::u16string, std::set<std::u16string>> keys = {{u"color", {u"Blue"}}, {u"size", {}}};
    cf::unique_variant user;
    // The level given to `build` must match the one given to `visit` below, since the made object
    // does not record it.
    exchange::hand_out(exchange::build<Level::keys>(keys, UnitTexts{}), user.get());
    Recorder keys_read;
    EXPECT_TRUE(exchange::visit(*user.get(), keys_read, Level::keys));
    // "size" has no values but still appears with its start and end.
    EXPECT_TRUE(same_lines({"key color", "value Blue", "end key", "key size", "end key"}, keys_read.lines));

    const std::set<std::u16string> values = {u"Blue", u"Red"};
    cf::unique_variant key;
    exchange::hand_out(exchange::build<Level::values>(values, UnitTexts{}), key.get());
    Recorder values_read;
    EXPECT_TRUE(exchange::visit(*key.get(), values_read, Level::values));
    // Values have no end callback, so the names stand alone, in the order of the set.
    EXPECT_TRUE(same_lines({"value Blue", "value Red"}, values_read.lines));
}

}  // namespace
