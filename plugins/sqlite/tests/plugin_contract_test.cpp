// The plug-in called directly through its entry points and interface, as the foundation
// library and the component call it, with the input they never send as well.
#include "framework/mapobject/exchange_tree.h"
#include "platform/platform.h"
#include "plugins/common/tests/source_contract.h"
#include "plugins/sqlite/tests/sqlite_fixture.h"
#include "userprofile/data_sources.h"

namespace sqlite_test {
namespace {

using support::Str;
using VizAru::CCfString;
using Source = cf::com_ptr<IUserProfileDatasource>;

// The module is loaded at the first call and kept until the program ends, so the sources of all
// tests come from the same entry points.
const SourceModule& source_module()
{
    static const SourceModule module = load_source_module("userprofile_sqlite");
    return module;
}

// Goes through the module's own create function, with the database path as the configuration
// string. A failure is recorded but does not stop the test, so a caller that goes on to use the
// pointer should check it first.
Source new_source(const std::filesystem::path& file)
{
    Source source;
    const CFRESULT created = source_module().create(&CLSID_UserProfileSqliteSource, nullptr, &IID_IUserProfileDatasource,
                                                    Str(file.u16string()), source.put_void());
    EXPECT_EQ(created, RESULT_OK);
    return source;
}

// The new string passes to the holder by adopt, so nothing here destroys it.
CCfString holder(const std::u16string& text)
{
    CFSTR made = nullptr;
    (void)CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), &made);
    return CCfString::adopt(made);
}

// Overwrites the variant without clearing it, so it must be empty on entry. The added reference
// belongs to the variant and lets callers pass an object from a temporary pointer that is gone at
// the end of the statement.
void hold_object(CfVariant* out, ICfUnknown* object, uint16_t tag = CF_VT_UNKNOWN)
{
    out->vt = tag;
    out->v.unk = object;
    object->AddRef();
}

// A map object with one entry per name, each holding `value`.
cf::com_ptr<ICfMapStringToVariant> map_with(const std::vector<std::u16string>& names, const CfVariant& value)
{
    VizAru::CCfMapStringToVariant building;
    for (const auto& name : names) building.put(holder(name), value);
    return building.make_object();
}

// Each value's entry holds a text that is not the value, which the source must not read.
struct UnreadValues : VizAru::exchange::UnitTexts {
    // A source that took this text for the value would store "unread", and the comparison after
    // the round trip in SaveReadsEveryObjectFormAndKeepsNoReference would fail.
    CFSTR value(const std::u16string&, const CCfString&) const { return CfCreateString(u"unread"); }
};

cf::com_ptr<ICfMapStringToVariant> tree_of(const Users& users)
{
    return VizAru::exchange::build(users, UnreadValues{});
}

TEST_F(SqliteSourceTest, CreateInstanceRefusesWhatItCannotMake)
{
    check_create_instance_refusals(source_module(), CLSID_UserProfileSqliteSource, CLSID_UserProfile,
                                   Str(database.u16string()));
}

TEST_F(SqliteSourceTest, QueryInterfaceAnswersItsTwoInterfaces)
{
    Source source = new_source(database);
    EXPECT_FALSE(std::filesystem::exists(database)) << "the file is opened by the first Load or Save, not before";
    check_two_interfaces(source.get());
    check_sync_interface(source.get());
}

TEST_F(SqliteSourceTest, LoadRowsHandsOverWhatLoadAnswersAndStopsWhereTheSinkRefuses)
{
    Source source = new_source(database);
    check_row_interface(source.get());
}

TEST_F(SqliteSourceTest, LoadUsersHandsOverTheNamedUsersOnly)
{
    Source source = new_source(database);
    check_user_interface(source.get());
}

TEST_F(SqliteSourceTest, ListUsersHandsOverEveryNameAndNothingElse)
{
    Source source = new_source(database);
    check_user_names_interface(source.get());
}

TEST_F(SqliteSourceTest, LoadAndSaveRefuseBadInputAndStoreNothing)
{
    Source source = new_source(database);
    ASSERT_TRUE(source);
    const Users good{{u"alice", {{u"color", {u"blue"}}}}};

    // `nothing` passes a null pointer for the variant, while `empty` passes a real variant that
    // holds nothing. Load needs a variant to answer in, so it refuses only the first for its own
    // sake; Save refuses both.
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
        // Detaching moves the content over, so that the two variants do not both own it.
        case Given::integer: *given.get() = number.detach(); break;
        case Given::null_object: given->vt = CF_VT_UNKNOWN; break;
        // The source itself serves as a live object that is no map, so the refusal has to come
        // from asking for the map interface and not from a null check.
        case Given::not_a_map: hold_object(given.get(), source.get()); break;
        case Given::user_is_text: hold_object(given.get(), map_with({u"alice"}, *text.get()).get()); break;
        // Two levels deep: alice leads to a proper map, whose entry for color is the integer 1.
        // The outer levels are well formed, so only a walk down to the keys finds the fault.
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
        // Applies to the two Loads refused for their context name; the third has no variant to
        // look at.
        if (!c.save && profiles != nullptr) {
            EXPECT_EQ(given.vt(), CF_VT_EMPTY);
        }
    }

    // A valid Load of the name used in most of the refused Saves finds no data, so none of them
    // left even an empty context. The list of names below covers the blank ones too.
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
        // PlantA, PlantB and PlantC: with a context of its own, no case can pass on what an
        // earlier one stored.
        const std::u16string context = u"Plant" + std::u16string(1, static_cast<char16_t>(u'A' + serial++));
        // Besides a key with two values there are a key without values and a user without keys,
        // which have to survive the round trip and not be dropped as empty.
        const Users users{{u"alice", {{u"color", {u"blue", u"red"}}, {u"empty", {}}}}, {u"bob", {}}};
        Source source = new_source(database);
        cf::com_ptr<ICfMapStringToVariant> root = tree_of(users);
        ICfMapStringToVariant* pointer = root.get();
        // A plain variant that is never cleared, because it only borrows the pointer: clearing it
        // would release a reference that root owns.
        CfVariant given;
        (void)CfVariantInit(&given);
        given.vt = c.tag;
        // By reference, the variant holds the address of the local `pointer`, which therefore has
        // to outlive the call; otherwise it holds the object's pointer itself.
        if ((c.tag & CF_VT_BYREF) != 0)
            given.v.byref = &pointer;
        else
            given.v.unk = static_cast<ICfUnknown*>(pointer);  // the caller's bitwise copy: no reference of its own

        // The source is still alive at the second count, so a reference held in its members would
        // show as well as one leaked during the call.
        const uint32_t before = references_of(root.get());
        EXPECT_EQ(source->Save(CfCreateString(context.c_str()), &given), RESULT_OK);
        EXPECT_EQ(references_of(root.get()), before) << "the plug-in kept a reference";

        // A second source on the same file has to read what was stored and cannot answer from the
        // memory of the one that saved it.
        Source reader = new_source(database);
        cf::unique_variant answer;
        ASSERT_EQ(reader->Load(CfCreateString(context.c_str()), answer.get()), RESULT_OK);
        // The answer has the interface tag whichever of the three forms Save was given.
        EXPECT_EQ(answer.vt(), CF_VT_UNKNOWN);
        EXPECT_TRUE(same_users(users, users_in(*answer.get())));
    }
}

}  // namespace
}  // namespace sqlite_test
