// Initialize through a data source that hands over its rows, beside one that answers Load with a
// tree: both roads give the same context, the same results and the same trace lines; a load that
// fails part-way leaves nothing of what it handed over, and the replaced context is gone as after
// a failed tree load; a source that hands rows over out of shape is refused.
#include <functional>
#include <string>
#include <vector>

#include "module/tests/operations_support.h"

namespace operations {
namespace {

using scripted::Call;
using support::Str;

const scripted::Users kOld = {{u"alice", {{u"color", {u"Blue"}}, {u"size", {u"10"}}}}};
const scripted::Users kNew = {{u"bob", {{u"lang", {u"de", u"en"}}, {u"size", {u"9"}}}},
                              {u"carol", {{u"x", {u"1"}}}}};
const CFRESULT kLoadRefused = static_cast<CFRESULT>(0x80004242u);

enum class Road { tree, rows };
const char* name_of(Road road)
{
    return road == Road::tree ? "tree" : "rows";
}

// What a road's Initialize gave: its result, the component's trace lines, and then the context
// as its data source receives it on Commit (empty when Initialize failed).
struct Outcome {
    CFRESULT result = RESULT_OK;
    std::vector<Line> lines;
    scripted::Users context;
    CFRESULT read_after = RESULT_OK;  // a Read of the old context's alice/color afterwards
};

class RowLoadTest : public OperationTest {
protected:
    // Plant1 holding kOld, loaded as a tree; then Initialize again of Plant1 by `road` with what
    // `script` sets.
    Outcome initialize_again(Road road, const std::function<void(scripted::Script&)>& script)
    {
        control().reset();
        const Component component = plant_with(kOld);
        control().script.offers_rows = road == Road::rows;
        script(control().script);
        trace->clear();
        Outcome outcome;
        outcome.result = component->Initialize(Str(u"Plant1"));
        outcome.lines = component_lines(*trace);
        EXPECT_EQ(control().calls_of(Call::Kind::load_rows).size(), road == Road::rows ? 1u : 0u);
        EXPECT_EQ(control().calls_of(Call::Kind::load).size(), road == Road::rows ? 1u : 2u)
            << "Load only for the first, tree-loaded context on the rows road";
        CfVariant answer;
        (void)CfVariantInit(&answer);
        outcome.read_after = component->Read(Str(u"Plant1"), Str(u"alice"), Str(u"color"), &answer);
        (void)CfVariantClear(&answer);
        control().script = scripted::Script{};
        if (outcome.result == RESULT_OK) {
            EXPECT_TRUE(committed(component, &outcome.context));
        }
        EXPECT_TRUE(lock_is_free(component));
        return outcome;
    }
};

TEST_F(RowLoadTest, BothRoadsGiveTheSameContext)
{
    const std::u16string long_value(70000, u'v');
    const std::u16string long_name = std::u16string(5000, u'n') + u"\U0001F600";
    struct Case {
        const char* name;
        scripted::Users tree;
    } const cases[] = {
        {"no users", {}},
        {"a user without keys beside one with", {{u"ghost", {}}, {u"alice", {{u"color", {u"Blue"}}}}}},
        {"a key without values", {{u"alice", {{u"empty", {}}, {u"full", {u"1", u"2"}}}}}},
        {"empty names and values", {{u"", {{u"", {u""}}, {u"k", {u"", u"x"}}}}}},
        {"long values and names", {{long_name, {{long_name, {long_value, long_value + u"w"}}}}}},
        {"non-BMP and lone surrogate units",
         {{u"\U0001F600user", {{u"\xD800", {u"\xDC00", u"a\xD83D", u"\U00010000", u"\xFFFF"}}}},
          {u"\xDBFF", {{u"\U0001F600", {u"\xD800\xD800"}}}}}},
        {"names that fold alike, each kept as handed over",
         {{u"Alice", {{u"Color", {u"Blue"}}, {u"color", {u"red"}}}},
          {u"ALICE", {{u"COLOR", {u"x"}}}},
          {u"alice", {{u"color", {u"B", u"b"}}}}}},
        {"names beyond Latin-1 that byte order would sort otherwise",
         {{u"\x0100", {{u"\x00FF\x0001", {u"\x0101", u"\x01FF"}}}}, {u"\x00FF", {{u"\x0100", {u"\x00FF"}}}}}},
        {"many keys and values", [] {
             const auto number = [](int n) {
                 const std::string digits = std::to_string(n);
                 return std::u16string(digits.begin(), digits.end());
             };
             scripted::Users many;
             for (int u = 0; u < 30; ++u)
                 for (int k = 0; k < 12; ++k)
                     for (int v = 0; v < 12; ++v) many[u"user" + number(u)][u"key" + number(k)].insert(u"value" + number(v * 7 % 11));
             return many;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcomes[2];
        for (const Road road : {Road::tree, Road::rows}) {
            SCOPED_TRACE(name_of(road));
            outcomes[static_cast<int>(road)] = initialize_again(road, [&](scripted::Script& script) {
                script.load_shape = scripted::LoadShape::tree;
                script.load_tree = c.tree;
            });
            EXPECT_EQ(outcomes[static_cast<int>(road)].result, RESULT_OK);
            EXPECT_EQ(outcomes[static_cast<int>(road)].context, c.tree)
                << "the store holds " << describe(outcomes[static_cast<int>(road)].context);
        }
        EXPECT_EQ(outcomes[0].lines, outcomes[1].lines) << "the same trace lines on both roads";
    }
}

// The answers that end a load, on each road: the same result, the same lines, and the replaced
// context gone (RESULT_NOT_FOUND) after a failure or replaced after a success.
TEST_F(RowLoadTest, FailuresEndBothRoadsAlike)
{
    const Line initialized{4, "UserProfileDatasource is initialized"};
    struct Case {
        const char* name;
        std::function<void(scripted::Script&)> tree;  // the script of the tree road
        std::function<void(scripted::Script&)> rows;  // the same failure on the rows road
        CFRESULT result;
        std::vector<Line> lines;
        CFRESULT read_after;
    } const cases[] = {
        {"nothing stored", [](scripted::Script&) {}, [](scripted::Script&) {}, RESULT_OK, {initialized},
         RESULT_NOT_FOUND},
        {"a failure answered at the end",
         [](scripted::Script& s) {
             s.load_shape = scripted::LoadShape::tree;
             s.load_tree = kNew;
             s.load_result = kLoadRefused;
         },
         [](scripted::Script& s) {
             s.load_shape = scripted::LoadShape::tree;
             s.load_tree = kNew;
             s.load_result = kLoadRefused;
         },
         kLoadRefused, {initialized}, RESULT_NOT_FOUND},
        {"a failure answered part-way",
         [](scripted::Script& s) {
             s.load_shape = scripted::LoadShape::tree;
             s.load_tree = kNew;
             s.load_result = kLoadRefused;
         },
         [](scripted::Script& s) {
             s.load_shape = scripted::LoadShape::tree;
             s.load_tree = kNew;
             s.rows_fail_after = 4;
             s.rows_fail_result = kLoadRefused;
         },
         kLoadRefused, {initialized}, RESULT_NOT_FOUND},
        {"a success that is not the whole answer",
         [](scripted::Script& s) {
             s.load_shape = scripted::LoadShape::tree;
             s.load_tree = kNew;
             s.load_result = RESULT_FALSE;
         },
         [](scripted::Script& s) {
             s.load_shape = scripted::LoadShape::tree;
             s.load_tree = kNew;
             s.load_result = RESULT_FALSE;
         },
         RESULT_FALSE, {initialized}, RESULT_NOT_FOUND},
        {"a throw at the start", [](scripted::Script& s) { s.load_throws = true; },
         [](scripted::Script& s) { s.load_throws = true; }, RESULT_FAIL,
         {initialized, {2, "LoadConfiguration failed, Exception:  scripted Load failure"}}, RESULT_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome tree = initialize_again(Road::tree, c.tree);
        const Outcome rows = initialize_again(Road::rows, c.rows);
        for (const Outcome* outcome : {&tree, &rows}) {
            SCOPED_TRACE(outcome == &tree ? "tree" : "rows");
            EXPECT_EQ(outcome->result, c.result);
            EXPECT_EQ(outcome->lines, c.lines);
            EXPECT_EQ(outcome->read_after, c.read_after);
            EXPECT_TRUE(outcome->context.empty()) << describe(outcome->context);
        }
    }
}

// A throw after rows were handed over: Initialize answers as for a throwing Load, with the
// throw's text, and nothing handed over stays; the old context is gone.
TEST_F(RowLoadTest, AThrowPartWayKeepsNothing)
{
    const Outcome rows = initialize_again(Road::rows, [](scripted::Script& s) {
        s.load_shape = scripted::LoadShape::tree;
        s.load_tree = kNew;
        s.rows_fail_after = 5;
        s.rows_throw = true;
    });
    EXPECT_EQ(rows.result, RESULT_FAIL);
    EXPECT_EQ(rows.lines, (std::vector<Line>{{4, "UserProfileDatasource is initialized"},
                                             {2, "LoadConfiguration failed, Exception:  scripted LoadRows failure"}}));
    EXPECT_EQ(rows.read_after, RESULT_NOT_FOUND);
}

// Rows out of shape (a key before any user) are refused by the sink, and a source that answers
// success all the same gets RESULT_FAIL, as for a tree that is not the exchange shape.
TEST_F(RowLoadTest, RowsOutOfShapeAreRefused)
{
    const Outcome rows = initialize_again(Road::rows, [](scripted::Script& s) {
        s.load_shape = scripted::LoadShape::tree;
        s.load_tree = kNew;
        s.rows_key_first = true;
    });
    EXPECT_EQ(rows.result, RESULT_FAIL);
    EXPECT_EQ(rows.read_after, RESULT_NOT_FOUND);
    const Outcome tree = initialize_again(Road::tree, [](scripted::Script& s) {
        s.load_shape = scripted::LoadShape::integer_root;
    });
    EXPECT_EQ(tree.result, RESULT_FAIL);
    EXPECT_EQ(rows.lines, tree.lines);
}

// What the sink answers the source: the refusal of a key before any user, and every slot after it.
TEST_F(RowLoadTest, TheSinkTellsTheSourceWhyItStops)
{
    control().reset();
    const Component component = plant_with(kOld);
    control().script.offers_rows = true;
    control().script.load_shape = scripted::LoadShape::tree;
    control().script.load_tree = kNew;
    control().script.rows_key_first = true;
    EXPECT_EQ(component->Initialize(Str(u"Plant1")), RESULT_FAIL);
    const auto calls = control().calls_of(Call::Kind::load_rows);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].refused, RESULT_INVALID_ARG);
}

// A source that offers the row interface is asked once per instance, before its load, and loads
// through it; one that does not is loaded through Load, each Initialize on a new instance.
TEST_F(RowLoadTest, EachInstanceIsAskedOnceAndLoadsByItsRoad)
{
    for (const Road road : {Road::tree, Road::rows}) {
        SCOPED_TRACE(name_of(road));
        control().reset();
        control().stored[u"Plant1"] = kNew;
        control().script.offers_rows = road == Road::rows;
        auto component = support::create_component();
        ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
        ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);
        std::vector<int> instances;
        for (const Call& call : control().calls_of(road == Road::rows ? Call::Kind::load_rows : Call::Kind::load))
            instances.push_back(call.instance);
        EXPECT_EQ(instances, (std::vector<int>{1, 2}));
        EXPECT_EQ(control().calls_of(road == Road::rows ? Call::Kind::load : Call::Kind::load_rows).size(), 0u);
        EXPECT_TRUE(store_is(component, kNew));
    }
}

}  // namespace
}  // namespace operations
