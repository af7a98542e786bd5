// The road of one request, as a host travels it: a context initialised, a value added under
// one spelling of the names, read under another, and committed to the context's data source.
#include "module/tests/operations_support.h"

namespace operations {
namespace {

using support::Str;

class RequestRoadTest : public OperationTest {};

TEST_F(RequestRoadTest, InitializeAddReadCommit)
{
    const Component component = support::create_component();
    ASSERT_EQ(component->Initialize(Str(u"Plant1")), RESULT_OK);

    CfVariant blue = support::string_variant(u"Blue");
    EXPECT_EQ(component->Add(Str(u"PLANT1"), Str(u"Alice"), Str(u"Color"), &blue), RESULT_OK);
    EXPECT_EQ(support::text_of(blue.v.str), u"Blue") << "the caller's variant stays the caller's";
    (void)CfVariantClear(&blue);

    CfVariant answer;
    (void)CfVariantInit(&answer);
    EXPECT_EQ(component->Read(Str(u"plant1"), Str(u"ALICE"), Str(u"COLOR"), &answer), RESULT_OK);
    EXPECT_TRUE(read_answer_is(answer, {u"Blue"}));
    (void)CfVariantClear(&answer);

    EXPECT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
    const auto saves = control().calls_of(scripted::Call::Kind::save);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].name, u"Plant1");
    EXPECT_EQ(saves[0].tree, (scripted::Users{{u"alice", {{u"color", {u"Blue"}}}}})) << describe(saves[0].tree);
    EXPECT_TRUE(saves[0].tree_well_formed);
    EXPECT_EQ(saves[0].instance, control().calls_of(scripted::Call::Kind::load).at(0).instance);

    EXPECT_TRUE(traced(*trace, {{4, "UserProfileDatasource is initialized"}}));
}

}  // namespace
}  // namespace operations
