// The plug-in called directly through its entry points and interface, as the foundation library
// and the component call it, with the input they never send as well. No server is needed: the
// creation string names one that does not exist, so an answer other than a connection failure
// shows that the input was judged before any connection was tried.
#include "cf/cf_trace.h"
#include "exchange/map_object.h"
#include "platform/platform.h"
#include "tests/support/component_host.h"
#include "userprofile/data_sources.h"

namespace postgres_test {
namespace {

using support::Str;
using VizAru::CCfString;
using Source = cf::com_ptr<IUserProfileDatasource>;

constexpr const char16_t* kNoServer = u"host=/nonexistent-cf-socket-folder user=op password=C0ntractPw";

struct SourceModule {
    CfInitModuleFn init = nullptr;
    CfCreateInstanceModuleFn create = nullptr;
    CfExitModuleFn exit = nullptr;
};

const SourceModule& source_module()
{
    static const SourceModule module = [] {
        std::string error;
        void* handle = cf::platform::load_module(support::module_file("userprofile_postgres"), error);
        SourceModule m;
        m.init = reinterpret_cast<CfInitModuleFn>(cf::platform::find_symbol(handle, "CfInitModule"));
        m.create = reinterpret_cast<CfCreateInstanceModuleFn>(cf::platform::find_symbol(handle, "CfCreateInstanceModule"));
        m.exit = reinterpret_cast<CfExitModuleFn>(cf::platform::find_symbol(handle, "CfExitModule"));
        return m;
    }();
    return module;
}

class PostgresContractTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(source_module().create, nullptr);
        trace = std::make_unique<support::TraceCapture>();
        trace_set_level(4);
        strings_at_start_ = CfDebugLiveStrings();
        arrays_at_start_ = CfDebugLiveArrays();
    }
    void TearDown() override
    {
        EXPECT_EQ(CfDebugLiveStrings(), strings_at_start_) << "strings leaked";
        EXPECT_EQ(CfDebugLiveArrays(), arrays_at_start_) << "arrays leaked";
        trace.reset();
        trace_set_level(2);
    }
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

    std::unique_ptr<support::TraceCapture> trace;

private:
    uint32_t strings_at_start_ = 0;
    uint32_t arrays_at_start_ = 0;
};

uint32_t references_of(ICfUnknown* object)
{
    object->AddRef();
    return object->Release();
}

TEST_F(PostgresContractTest, CreateInstanceRefusesWhatItCannotMake)
{
    const CfGuid other_class = CLSID_UserProfileSqliteSource;
    struct Case {
        const char* name;
        const CfGuid* class_id;
        const CfGuid* interface_id;
        bool result_given;
        CFRESULT expected;
    };
    const Case cases[] = {
        {"no result variable", &CLSID_UserProfilePostgresSource, &IID_IUserProfileDatasource, false, RESULT_NULL_POINTER},
        {"no class", nullptr, &IID_IUserProfileDatasource, true, RESULT_CLASS_NOT_AVAILABLE},
        {"another class", &other_class, &IID_IUserProfileDatasource, true, RESULT_CLASS_NOT_AVAILABLE},
        {"no interface", &CLSID_UserProfilePostgresSource, nullptr, true, RESULT_INVALID_ARG},
        {"another interface", &CLSID_UserProfilePostgresSource, &IID_ICfMapStringToVariant, true, RESULT_NO_INTERFACE},
    };
    EXPECT_EQ(source_module().init(), RESULT_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = &out;
        EXPECT_EQ(source_module().create(c.class_id, nullptr, c.interface_id, Str(kNoServer), c.result_given ? &out : nullptr),
                  c.expected);
        if (c.result_given) {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(source_module().exit(), RESULT_OK);
}

TEST_F(PostgresContractTest, QueryInterfaceAnswersItsTwoInterfacesAndStartConnectsToNothing)
{
    Source source = new_source();
    ASSERT_TRUE(source);
    const struct {
        const CfGuid* iid;
        CFRESULT expected;
    } cases[] = {{&IID_ICfUnknown, RESULT_OK},
                 {&IID_IUserProfileDatasource, RESULT_OK},
                 {&IID_ICfMapStringToVariant, RESULT_NO_INTERFACE},
                 {nullptr, RESULT_INVALID_ARG}};
    for (const auto& c : cases) {
        const uint32_t before = references_of(source.get());
        void* out = &out;
        EXPECT_EQ(source->QueryInterface(c.iid, &out), c.expected);
        if (c.expected == RESULT_OK) {
            EXPECT_EQ(out, static_cast<void*>(source.get()));
            EXPECT_EQ(references_of(source.get()), before + 1);
            source->Release();
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(references_of(source.get()), before);
        }
    }
    EXPECT_EQ(source->QueryInterface(&IID_ICfUnknown, nullptr), RESULT_NULL_POINTER);
    EXPECT_EQ(source->Start(), RESULT_OK);
    EXPECT_EQ(source->Stop(), RESULT_OK);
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
        EXPECT_EQ(lines[0].find("No such file"), std::string::npos) << "a connection was tried: " << lines[0];
        EXPECT_EQ(lines[0].find("C0ntractPw"), std::string::npos);
    }
    // A good call does try the server, and fails because there is none.
    cf::unique_variant answer;
    trace->clear();
    EXPECT_EQ(source->Load(CfCreateString(u"Plant1"), answer.get()), RESULT_FAIL);
    EXPECT_EQ(answer->vt, CF_VT_EMPTY);
    ASSERT_EQ(failure_lines().size(), 1u);
    EXPECT_NE(failure_lines()[0].find("No such file"), std::string::npos) << failure_lines()[0];
}

}  // namespace
}  // namespace postgres_test
