// The plug-in called directly through its entry points and interface, as the foundation library
// and the component call it, with the input they never send as well. No server is needed: the
// creation string names one that does not exist, so an answer other than a connection failure
// shows that the input was judged before any connection was tried.
#include "framework/mapobject/map_object.h"
#include "platform/platform.h"
#include "plugins/common/tests/source_contract.h"
#include "plugins/common/tests/source_test.h"
#include "userprofile/data_sources.h"

namespace postgres_test {
namespace {

using namespace source_test;
using support::Str;
using VizAru::CCfString;
using Source = cf::com_ptr<IUserProfileDatasource>;

#ifdef _WIN32
// Windows hosts reach their servers over TCP only: a closed loopback port.
constexpr const char16_t* kNoServer = u"host=127.0.0.1 port=1 connect_timeout=2 user=op password=C0ntractPw";
constexpr const char* kNoServerReason = "Connection refused";
#else
constexpr const char16_t* kNoServer = u"host=/nonexistent-cf-socket-folder user=op password=C0ntractPw";
constexpr const char* kNoServerReason = "No such file";
#endif

const SourceModule& source_module()
{
    static const SourceModule module = load_source_module("userprofile_postgres");
    return module;
}

class PostgresContractTest : public CheckedTest {
protected:
    void SetUp() override
    {
        ASSERT_NE(source_module().create, nullptr);
        start_checks();
    }
    void TearDown() override { finish_checks(); }
    Source new_source()
    {
        Source source;
        EXPECT_EQ(source_module().create(&CLSID_UserProfilePostgresSource, nullptr, &IID_IUserProfileDatasource,
                                         Str(kNoServer), source.put_void()),
                  RESULT_OK);
        return source;
    }
    std::vector<std::string> failure_lines() const
    {
        std::vector<std::string> out;
        for (const auto& line : trace->lines())
            if (line.category == "Core/UserProfilePostgres" && line.level == 2) out.push_back(line.message);
        return out;
    }
};

TEST_F(PostgresContractTest, CreateInstanceRefusesWhatItCannotMake)
{
    check_create_instance_refusals(source_module(), CLSID_UserProfilePostgresSource, CLSID_UserProfileSqliteSource,
                                   Str(kNoServer));
}

TEST_F(PostgresContractTest, QueryInterfaceAnswersItsTwoInterfacesAndStartConnectsToNothing)
{
    Source source = new_source();
    check_two_interfaces(source.get());
    check_sync_interface(source.get());
    EXPECT_TRUE(failure_lines().empty()) << "creating, starting and stopping reach no server";
}

TEST_F(PostgresContractTest, LoadAndSaveRefuseBadInputBeforeConnecting)
{
    Source source = new_source();
    ASSERT_TRUE(source);
    enum class Given { nothing, empty, integer, not_a_map };
    const struct {
        const char* name;
        bool save;
        const char16_t* context;
        Given given;
    } cases[] = {
        {"Load without a context name", false, nullptr, Given::empty},
        {"Load with an empty context name", false, u"", Given::empty},
        {"Load without a variant", false, u"Plant1", Given::nothing},
        {"Save without a variant", true, u"Plant1", Given::nothing},
        {"Save of an empty variant", true, u"Plant1", Given::empty},
        {"Save of an integer", true, u"Plant1", Given::integer},
        {"Save of an object that is not a map", true, u"Plant1", Given::not_a_map},
        {"Save with an empty context name", true, u"", Given::not_a_map},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cf::unique_variant given;
        if (c.given == Given::integer) {
            given->vt = CF_VT_I4;
            given->v.i4 = 1;
        } else if (c.given == Given::not_a_map) {
            given->vt = CF_VT_UNKNOWN;
            given->v.unk = source.get();
            source->AddRef();
        }
        CfVariant* profiles = c.given == Given::nothing ? nullptr : given.get();
        // The name is a new string for each call, the plug-in's to destroy.
        CFSTR name = c.context != nullptr ? CfCreateString(c.context) : nullptr;
        trace->clear();
        EXPECT_EQ(c.save ? source->Save(name, profiles) : source->Load(name, profiles), RESULT_INVALID_ARG);
        const auto lines = failure_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.save ? "CUserProfilePostgresSource::Save" : "CUserProfilePostgresSource::Load"),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(lines[0].find(kNoServerReason), std::string::npos) << "a connection was tried: " << lines[0];
        EXPECT_EQ(lines[0].find("C0ntractPw"), std::string::npos);
    }
    // A good call does try the server, and fails because there is none.
    cf::unique_variant answer;
    trace->clear();
    EXPECT_EQ(source->Load(CfCreateString(u"Plant1"), answer.get()), RESULT_FAIL);
    EXPECT_EQ(answer->vt, CF_VT_EMPTY);
    ASSERT_EQ(failure_lines().size(), 1u);
    EXPECT_NE(failure_lines()[0].find(kNoServerReason), std::string::npos) << failure_lines()[0];
}

}  // namespace
}  // namespace postgres_test
