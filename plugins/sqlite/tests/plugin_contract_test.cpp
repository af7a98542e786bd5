// The plug-in called directly through its entry points and interface, as the foundation
// library and the component call it, with the input they never send as well.
#include "exchange/map_object.h"
#include "platform/platform.h"
#include "plugins/sqlite/tests/sqlite_fixture.h"
#include "userprofile/data_sources.h"

namespace sqlite_test {
namespace {

using support::Str;
using VizAru::CCfString;
using Source = cf::com_ptr<IUserProfileDatasource>;

struct SourceModule {
    CfInitModuleFn init = nullptr;
    CfCreateInstanceModuleFn create = nullptr;
    CfExitModuleFn exit = nullptr;
};

const SourceModule& source_module()
{
    static const SourceModule module = [] {
        std::string error;
        void* handle = cf::platform::load_module(support::module_file("userprofile_sqlite"), error);
        SourceModule m;
        m.init = reinterpret_cast<CfInitModuleFn>(cf::platform::find_symbol(handle, "CfInitModule"));
        m.create = reinterpret_cast<CfCreateInstanceModuleFn>(cf::platform::find_symbol(handle, "CfCreateInstanceModule"));
        m.exit = reinterpret_cast<CfExitModuleFn>(cf::platform::find_symbol(handle, "CfExitModule"));
        return m;
    }();
    return module;
}

Source new_source(const std::filesystem::path& file)
{
    Source source;
    const CFRESULT created = source_module().create(&CLSID_UserProfileSqliteSource, nullptr, &IID_IUserProfileDatasource,
                                                    Str(file.u16string()), source.put_void());
    EXPECT_EQ(created, RESULT_OK);
    return source;
}

CCfString holder(const std::u16string& text)
{
    CFSTR made = nullptr;
    (void)CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), &made);
    return CCfString::adopt(made);
}

void hold_object(CfVariant* out, ICfUnknown* object, uint16_t tag = CF_VT_UNKNOWN)
{
    out->vt = tag;
    out->v.unk = object;
    object->AddRef();
}

// A map object with one entry per name, each holding `value`.
cf::com_ptr<ICfMapStringToVariant> map_with(const std::vector<std::u16string>& names, const CfVariant& value)
{
    CCfMapStringToVariant building;
    for (const auto& name : names) building.put(holder(name), value);
    return building.make_object();
}

cf::com_ptr<ICfMapStringToVariant> tree_of(const Users& users)
{
    CCfMapStringToVariant root;
    for (const auto& [user, keys] : users) {
        CCfMapStringToVariant user_map;
        for (const auto& [key, values] : keys) {
            cf::unique_variant text;
            text->vt = CF_VT_STRING;
            text->v.str = CfCreateString(u"unread");
            user_map.put_object(holder(key), map_with({values.begin(), values.end()}, *text.get()).get());
        }
        root.put_object(holder(user), user_map.make_object().get());
    }
    return root.make_object();
}

uint32_t references_of(ICfUnknown* object)
{
    object->AddRef();
    return object->Release();
}

TEST_F(SqliteSourceTest, CreateInstanceRefusesWhatItCannotMake)
{
    const CfGuid other_class = CLSID_UserProfile;
    struct Case {
        const char* name;
        const CfGuid* class_id;
        const CfGuid* interface_id;
        bool result_given;
        CFRESULT expected;
    };
    const Case cases[] = {
        {"no result variable", &CLSID_UserProfileSqliteSource, &IID_IUserProfileDatasource, false, RESULT_NULL_POINTER},
        {"no class", nullptr, &IID_IUserProfileDatasource, true, RESULT_CLASS_NOT_AVAILABLE},
        {"another class", &other_class, &IID_IUserProfileDatasource, true, RESULT_CLASS_NOT_AVAILABLE},
        {"no interface", &CLSID_UserProfileSqliteSource, nullptr, true, RESULT_INVALID_ARG},
        {"another interface", &CLSID_UserProfileSqliteSource, &IID_ICfMapStringToVariant, true, RESULT_NO_INTERFACE},
    };
    EXPECT_EQ(source_module().init(), RESULT_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = &out;
        EXPECT_EQ(source_module().create(c.class_id, nullptr, c.interface_id, Str(database.u16string()),
                                         c.result_given ? &out : nullptr),
                  c.expected);
        if (c.result_given) {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(source_module().exit(), RESULT_OK);
}

TEST_F(SqliteSourceTest, QueryInterfaceAnswersItsTwoInterfaces)
{
    Source source = new_source(database);
    EXPECT_FALSE(std::filesystem::exists(database)) << "the file is opened by the first Load or Save, not before";
    ASSERT_TRUE(source);
    struct Case {
        const char* name;
        const CfGuid* iid;
        CFRESULT expected;
    };
    const Case cases[] = {
        {"root interface", &IID_ICfUnknown, RESULT_OK},
        {"data-source interface", &IID_IUserProfileDatasource, RESULT_OK},
        {"map interface", &IID_ICfMapStringToVariant, RESULT_NO_INTERFACE},
        {"no identifier", nullptr, RESULT_INVALID_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = &out;
        const uint32_t before = references_of(source.get());
        EXPECT_EQ(source->QueryInterface(c.iid, &out), c.expected);
        if (CF_SUCCEEDED(c.expected)) {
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
}

TEST_F(SqliteSourceTest, LoadAndSaveRefuseBadInputAndStoreNothing)
{
    Source source = new_source(database);
    ASSERT_TRUE(source);
    const Users good{{u"alice", {{u"color", {u"blue"}}}}};

    enum class Given { nothing, empty, integer, null_object, not_a_map, user_is_text, key_is_number, good_tree };
    struct Case {
        const char* name;
        bool save;
        const char16_t* context;
        Given given;
    };
    const Case cases[] = {
        {"Load without a context name", false, nullptr, Given::empty},
        {"Load with an empty context name", false, u"", Given::empty},
        {"Load without a variant", false, u"Plant1", Given::nothing},
        {"Save without a context name", true, nullptr, Given::good_tree},
        {"Save with an empty context name", true, u"", Given::good_tree},
        {"Save without a variant", true, u"Plant1", Given::nothing},
        {"Save of an empty variant", true, u"Plant1", Given::empty},
        {"Save of an integer", true, u"Plant1", Given::integer},
        {"Save of an object tag without object", true, u"Plant1", Given::null_object},
        {"Save of an object that is not a map", true, u"Plant1", Given::not_a_map},
        {"Save of a user that is text", true, u"Plant1", Given::user_is_text},
        {"Save of a key that is a number", true, u"Plant1", Given::key_is_number},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cf::unique_variant given;
        cf::unique_variant text;
        text->vt = CF_VT_STRING;
        text->v.str = CfCreateString(u"text");
        cf::unique_variant number;
        number->vt = CF_VT_I4;
        number->v.i4 = 1;
        switch (c.given) {
        case Given::nothing:
        case Given::empty: break;
        case Given::integer: *given.get() = number.detach(); break;
        case Given::null_object: given->vt = CF_VT_UNKNOWN; break;
        case Given::not_a_map: hold_object(given.get(), source.get()); break;
        case Given::user_is_text: hold_object(given.get(), map_with({u"alice"}, *text.get()).get()); break;
        case Given::key_is_number: {
            cf::unique_variant user;
            hold_object(user.get(), map_with({u"color"}, *number.get()).get());
            hold_object(given.get(), map_with({u"alice"}, *user.get()).get());
            break;
        }
        case Given::good_tree: hold_object(given.get(), tree_of(good).get()); break;
        }
        CfVariant* profiles = c.given == Given::nothing ? nullptr : given.get();
        // The name is a new string for each call, the plug-in's to destroy.
        CFSTR name = c.context != nullptr ? CfCreateString(c.context) : nullptr;
        trace->clear();
        EXPECT_EQ(c.save ? source->Save(name, profiles) : source->Load(name, profiles), RESULT_INVALID_ARG);
        EXPECT_TRUE(failure_traced({c.save ? "CUserProfileSqliteSource::Save" : "CUserProfileSqliteSource::Load"}));
        if (!c.save && profiles != nullptr) {
            EXPECT_EQ(given.vt(), CF_VT_EMPTY);
        }
    }

    cf::unique_variant answer;
    EXPECT_EQ(source->Load(CfCreateString(u"Plant1"), answer.get()), RESULT_NO_DATA);
    EXPECT_EQ(answer.vt(), CF_VT_EMPTY);
    EXPECT_TRUE(StoredFile(database).context_names().empty());
}

TEST_F(SqliteSourceTest, SaveReadsEveryObjectFormAndKeepsNoReference)
{
    struct Case {
        const char* name;
        uint16_t tag;
    };
    const Case cases[] = {
        {"interface tag", CF_VT_UNKNOWN},
        {"object tag", CF_VT_OBJECT},
        {"by reference", CF_VT_UNKNOWN | CF_VT_BYREF},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string context = u"Plant" + std::u16string(1, static_cast<char16_t>(u'A' + serial++));
        const Users users{{u"alice", {{u"color", {u"blue", u"red"}}, {u"empty", {}}}}, {u"bob", {}}};
        Source source = new_source(database);
        cf::com_ptr<ICfMapStringToVariant> root = tree_of(users);
        ICfMapStringToVariant* pointer = root.get();
        CfVariant given;
        (void)CfVariantInit(&given);
        given.vt = c.tag;
        if ((c.tag & CF_VT_BYREF) != 0)
            given.v.byref = &pointer;
        else
            given.v.unk = static_cast<ICfUnknown*>(pointer);  // the caller's bitwise copy: no reference of its own

        const uint32_t before = references_of(root.get());
        EXPECT_EQ(source->Save(CfCreateString(context.c_str()), &given), RESULT_OK);
        EXPECT_EQ(references_of(root.get()), before) << "the plug-in kept a reference";

        Source reader = new_source(database);
        cf::unique_variant answer;
        ASSERT_EQ(reader->Load(CfCreateString(context.c_str()), answer.get()), RESULT_OK);
        EXPECT_EQ(answer.vt(), CF_VT_UNKNOWN);
        EXPECT_TRUE(same_users(users, users_in(*answer.get())));
    }
}

}  // namespace
}  // namespace sqlite_test
