/*
 * Checks a data-source plug-in through its raw interfaces, without the profile component in
 * between. The module check calls the entry points with bad arguments; the others take a live
 * source, question its interfaces and, for rows, users and names, save a context and compare what
 * a recording sink is handed. Asking a source for the change-set interface changes how it behaves
 * from then on, so the user check needs a source that has not been asked yet. The context
 * NeverStored must stay absent from the store.
 */
#include "plugins/common/tests/source_contract.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "platform/platform.h"
#include "tests/support/component_host.h"
#include "framework/mapobject/exchange_tree.h"
#include "userprofile/change_set.h"
#include "userprofile/row_source.h"
#include "userprofile/source_sync.h"
#include "userprofile/user_source.h"

namespace source_test {

// Reads the entry points while the module object still holds the module and then gives up
// ownership without unloading. The returned function pointers stay valid for that reason.
SourceModule load_source_module(const std::string& name)
{
    cf::platform::Module module = cf::platform::Module::load(support::module_file(name)).value;
    const cf::platform::ModuleEntryPoints entry = module.entry_points();
    module.release();  // loaded for the life of the process, as the foundation library keeps it
    return SourceModule{entry.init, entry.create, entry.exit};
}

// Release returns the count that remains, so adding one reference and dropping it reads the
// present count: with one holder AddRef makes it 2 and Release returns 1. The caller must hold a
// reference itself, and the number means something only while no other thread changes it.
uint32_t references_of(ICfUnknown* object)
{
    object->AddRef();
    return object->Release();
}

// Each case spoils one argument of the creation call and leaves the others valid, so the expected
// code belongs to that argument alone.
void check_create_instance_refusals(const SourceModule& module, const CfGuid& served, const CfGuid& other_class,
                                    CFSTR creation)
{
    struct Case {
        const char* name;
        const CfGuid* class_id;
        const CfGuid* interface_id;
        bool result_given;
        CFRESULT expected;
    };
    // A null class and a foreign class are refused alike, while a null interface is an invalid
    // argument and a foreign one is an interface not offered.
    const Case cases[] = {
        {"no result variable", &served, &IID_IUserProfileDatasource, false, RESULT_NULL_POINTER},
        {"no class", nullptr, &IID_IUserProfileDatasource, true, RESULT_CLASS_NOT_AVAILABLE},
        {"another class", &other_class, &IID_IUserProfileDatasource, true, RESULT_CLASS_NOT_AVAILABLE},
        {"no interface", &served, nullptr, true, RESULT_INVALID_ARG},
        {"another interface", &served, &IID_ICfMapStringToVariant, true, RESULT_NO_INTERFACE},
    };
    // One init and one exit enclose all the creation calls, and both must succeed although no
    // object is ever made.
    EXPECT_EQ(module.init(), RESULT_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with its own address, simply a value that is not null, so the check below proves
        // that the refusal cleared it.
        void* out = &out;
        EXPECT_EQ(module.create(c.class_id, nullptr, c.interface_id, creation, c.result_given ? &out : nullptr),
                  c.expected);
        // Without a result variable the module never saw `out`, which still holds its starting
        // value.
        if (c.result_given) {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(module.exit(), RESULT_OK);
}

// Checks the basic rules of QueryInterface: success hands out one new reference, refusal hands out
// null and leaves the count alone.
void check_two_interfaces(IUserProfileDatasource* source)
{
    ASSERT_NE(source, nullptr);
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
        const uint32_t before = references_of(source);
        EXPECT_EQ(source->QueryInterface(c.iid, &out), c.expected);
        if (CF_SUCCEEDED(c.expected)) {
            // Both interfaces answer with the very same pointer, which is why the reference can be
            // dropped through `source` below.
            EXPECT_EQ(out, static_cast<void*>(source));
            EXPECT_EQ(references_of(source), before + 1);
            source->Release();
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(references_of(source), before);
        }
    }
    // Kept out of the table because there is no result to look at when the result pointer itself
    // is null.
    EXPECT_EQ(source->QueryInterface(&IID_ICfUnknown, nullptr), RESULT_NULL_POINTER);
    EXPECT_EQ(source->Start(), RESULT_OK);
    EXPECT_EQ(source->Stop(), RESULT_OK);
}

// The way to the sync interface and back. The sync pointer is not compared with `source`, but the
// data-source interface asked from it must be the original pointer, and the count must end where
// it began.
void check_sync_interface(IUserProfileDatasource* source)
{
    ASSERT_NE(source, nullptr);
    const uint32_t before = references_of(source);
    void* out = nullptr;
    ASSERT_EQ(source->QueryInterface(&IID_IUserProfileSourceSync, &out), RESULT_OK);
    ASSERT_NE(out, nullptr);
    auto* sync = static_cast<IUserProfileSourceSync*>(out);
    EXPECT_EQ(references_of(source), before + 1);
    void* back = nullptr;
    EXPECT_EQ(sync->QueryInterface(&IID_IUserProfileDatasource, &back), RESULT_OK);
    EXPECT_EQ(back, static_cast<void*>(source));
    // `back` is the same pointer as `source`, so this drops the reference taken through it. The
    // test for null keeps the count right when the query above has failed.
    if (back != nullptr) source->Release();
    sync->Release();
    EXPECT_EQ(references_of(source), before);
}

namespace {

using RowUsers = std::map<std::u16string, std::map<std::u16string, std::set<std::u16string>>>;

// What a sink was handed, in order, rebuilt as a profile; refuses its call number `refuse_at`.
class RecordingSink final : public IUserProfileRowSink {
public:
    // The default of -1 matches no call number, since the count starts at 0, so such a sink
    // accepts everything.
    explicit RecordingSink(int refuse_at = -1) : refuse_at_(refuse_at) {}
    CFRESULT CF_CALL User(const CfChar* name, uint32_t length) noexcept override
    {
        return take([&] {
            user_ = &users[std::u16string(name, length)];
            // A new user has no current key yet. Without the reset, a value sent before the user's
            // first key would land under the previous user.
            key_ = nullptr;
        });
    }
    CFRESULT CF_CALL Key(const CfChar* name, uint32_t length) noexcept override
    {
        // A key sent before any user is counted but recorded nowhere, so the mistake shows as a
        // difference between the calls and the content.
        return take([&] { key_ = user_ != nullptr ? &(*user_)[std::u16string(name, length)] : nullptr; });
    }
    CFRESULT CF_CALL Value(const CfChar* text, uint32_t length) noexcept override
    {
        return take([&] {
            if (key_ != nullptr) key_->insert(std::u16string(text, length));
        });
    }

    // A failure code of the sink's own. Getting exactly this one back shows that the source passed
    // the refusal on and did not replace it.
    static constexpr CFRESULT kRefused = static_cast<CFRESULT>(0x80004243u);
    RowUsers users;
    int calls = 0;

private:
    template <class Take>
    CFRESULT take(Take&& run) noexcept
    {
        // The refused call is counted too. With refuse_at 2 the calls 0 and 1 are recorded, the
        // third is refused and `calls` ends at 3, hence the checks for refuse_at + 1.
        if (calls++ == refuse_at_) return kRefused;
        run();
        return RESULT_OK;
    }
    int refuse_at_;
    // Both pointers lead into `users`. They stay valid while entries are added because a std::map
    // does not move its elements, but a copied sink would still point into the original.
    std::map<std::u16string, std::set<std::u16string>>* user_ = nullptr;
    std::set<std::u16string>* key_ = nullptr;
};

// The source's interface `I`; empty (and a test failure) when it answers none.
template <class I>
cf::com_ptr<I> interface_of(IUserProfileDatasource* source, const CfGuid& iid)
{
    void* out = nullptr;
    EXPECT_EQ(source->QueryInterface(&iid, &out), RESULT_OK);
    // Takes over the reference QueryInterface has added, without adding another. After a refusal
    // the pointer is still null and the result is empty, so callers test it before use.
    return cf::com_ptr<I>::attach(static_cast<I*>(out));
}

// Two stored spellings of one folded name (only the folded one is what a whole load makes
// readable), a user without keys, a name beyond Latin-1.
const RowUsers kSpellings = {
    {u"Alice", {{u"Color", {u"Blue"}}}},
    {u"alice", {{u"size", {u"9", u"10"}}}},
    {u"bob", {{u"color", {u"red"}}, {u"empty", {}}}},
    {u"ghost", {}},
    {u"\x0101x", {{u"k", {u"\U0001F600"}}}},
};

// Builds the exchange tree from the table and saves it under the given context. Each check passes
// a context name of its own, so their contents do not mix.
CFRESULT save_spellings(IUserProfileDatasource* source, const char16_t* context)
{
    cf::unique_variant tree;
    VizAru::exchange::hand_out(VizAru::exchange::build(kSpellings, VizAru::exchange::UnitTexts{}), tree.get());
    return source->Save(CfCreateString(context), tree.get());
}

}  // namespace

// Saves a context of awkward names and shapes and expects LoadRows to hand it over unchanged, in
// both modes of the source, also after a sink has broken off an earlier load.
void check_row_interface(IUserProfileDatasource* source)
{
    ASSERT_NE(source, nullptr);
    void* out = nullptr;
    ASSERT_EQ(source->QueryInterface(&IID_IUserProfileRowSource, &out), RESULT_OK);
    ASSERT_EQ(out, static_cast<void*>(static_cast<IUserProfileRowSource*>(out)));
    const cf::com_ptr<IUserProfileRowSource> rows = cf::com_ptr<IUserProfileRowSource>::attach(static_cast<IUserProfileRowSource*>(out));

    // Names beyond Latin-1 whose bytes sort otherwise than their units, users without keys,
    // keys without values, empty and long texts, lone surrogates, names of one folding.
    const std::u16string long_value(40000, u'\x0101');
    const RowUsers stored = {
        {u"", {{u"", {u""}}}},
        {u"Alice", {{u"Color", {u"Blue", u"blue"}}, {u"color", {}}}},
        {u"alice", {{u"\x0100", {u"\x00FF", u"\x0100", u"\x01FF", u"\xFF00"}}, {u"\x00FF\x0001", {long_value}}}},
        {u"ghost", {}},
        {u"\x0100", {{u"k", {u"\xD800", u"\xDC00x", u"\U0001F600"}}}},
        {u"\x00FF", {{u"\xDBFF", {u"1"}}}},
    };
    cf::unique_variant tree;
    VizAru::exchange::hand_out(VizAru::exchange::build(stored, VizAru::exchange::UnitTexts{}), tree.get());
    ASSERT_EQ(source->Save(CfCreateString(u"RowsPlant"), tree.get()), RESULT_OK);

    cf::unique_variant loaded;
    ASSERT_EQ(source->Load(CfCreateString(u"RowsPlant"), loaded.get()), RESULT_OK);
    // For a host that hands over whole trees (the source keeps what it handed over), then for
    // one that asked for the change-set interface (the rows go as they are read).
    for (const bool change_sets : {false, true}) {
        SCOPED_TRACE(change_sets ? "change sets" : "whole trees");
        if (change_sets) {
            // Asking is what matters: the interface is released at once, and the source still
            // treats its host as one that works with change sets.
            void* changes = nullptr;
            ASSERT_EQ(source->QueryInterface(&IID_IUserProfileChangeSink, &changes), RESULT_OK);
            static_cast<ICfUnknown*>(changes)->Release();
        }
        RecordingSink whole;
        EXPECT_EQ(rows->LoadRows(CfCreateString(u"ROWSPLANT"), &whole), RESULT_OK);
        EXPECT_TRUE(whole.users == stored) << "LoadRows hands over what was saved";
        const int all_calls = whole.calls;
        // 6 users, 7 keys and 12 values make 25 calls. The count is needed beside the comparison
        // because the sink's maps and sets would swallow a repeated row.
        EXPECT_EQ(all_calls, 6 + 7 + 12) << "each user, key and value once";

        // Stops at the first call, at some in between and at the last, number 24.
        for (const int refuse_at : {0, 1, 2, 7, all_calls - 1}) {
            SCOPED_TRACE("refused at call " + std::to_string(refuse_at));
            RecordingSink refusing(refuse_at);
            EXPECT_EQ(rows->LoadRows(CfCreateString(u"RowsPlant"), &refusing), RecordingSink::kRefused);
            EXPECT_EQ(refusing.calls, refuse_at + 1) << "nothing is handed over after the refusal";
            // A refused load must leave nothing half read behind: the next one starts afresh and
            // hands over the whole context.
            RecordingSink again;
            EXPECT_EQ(rows->LoadRows(CfCreateString(u"RowsPlant"), &again), RESULT_OK);
            EXPECT_TRUE(again.users == stored);
        }
    }

    // Shared by the calls below, so one count of 0 at the end proves that none of them reached the
    // sink.
    RecordingSink none;
    EXPECT_EQ(rows->LoadRows(CfCreateString(u"NeverStored"), &none), RESULT_NO_DATA);
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(rows->LoadRows(CfCreateString(u"RowsPlant"), nullptr), RESULT_INVALID_ARG);
    EXPECT_EQ(rows->LoadRows(nullptr, &none), RESULT_INVALID_ARG);
    EXPECT_EQ(none.calls, 0);
}

// LoadUsers hands over only the users asked for, together with the context's revision. The order
// is fixed: first the refusal for a host of whole trees, then the request for the change-set
// interface, then the loads that must succeed.
void check_user_interface(IUserProfileDatasource* source)
{
    ASSERT_NE(source, nullptr);
    const cf::com_ptr<IUserProfileUserSource> by_user =
        interface_of<IUserProfileUserSource>(source, IID_IUserProfileUserSource);
    ASSERT_TRUE(by_user);
    ASSERT_EQ(save_spellings(source, u"UsersPlant"), RESULT_OK);

    // The names stay the caller's: framework strings of the test's own.
    const cf::unique_string bob_name(CfCreateString(u"bob"));
    const CFSTR bob[] = {bob_name.get()};
    {
        // A host that hands over whole trees would save what it did not load as removed.
        RecordingSink sink;
        EXPECT_EQ(by_user->LoadUsers(CfCreateString(u"UsersPlant"), bob, 1, &sink, nullptr), RESULT_INVALID_ARG);
        EXPECT_EQ(sink.calls, 0);
    }
    void* changes = nullptr;
    ASSERT_EQ(source->QueryInterface(&IID_IUserProfileChangeSink, &changes), RESULT_OK);
    static_cast<ICfUnknown*>(changes)->Release();

    uint64_t opened = 0;
    {
        RecordingSink sink;
        // No names with a count of 0 is a valid request that only opens the context and gives its
        // revision. The same null with a count of 1 is refused further down.
        EXPECT_EQ(by_user->LoadUsers(CfCreateString(u"usersplant"), nullptr, 0, &sink, &opened), RESULT_OK);
        EXPECT_EQ(sink.calls, 0) << "opening the context hands over no user";
        EXPECT_NE(opened, 0u);
    }

    struct Case {
        const char* name;
        std::vector<std::u16string> asked;
        std::vector<std::u16string> handed;  // stored names
    };
    // Names are folded before they are looked up: ALICE and Alice both give the stored alice with
    // size, never the stored Alice with Color. A name asked twice or not stored is no error, it
    // just adds nothing.
    const Case cases[] = {
        {"one user", {u"bob"}, {u"bob"}},
        {"the folded spelling, not another", {u"ALICE"}, {u"alice"}},
        {"one user asked twice", {u"bob", u"BOB"}, {u"bob"}},
        {"a user without keys", {u"ghost"}, {u"ghost"}},
        {"a name beyond Latin-1", {u"\x0100X"}, {u"\x0101x"}},
        {"a user not stored", {u"nobody"}, {}},
        {"several, some not stored", {u"nobody", u"Ghost", u"bob"}, {u"bob", u"ghost"}},
        {"a stored spelling that is not folded", {u"Alice"}, {u"alice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `held` owns the strings and `names` lends them to the call. The handles themselves are
        // copied, so they stay valid when `held` grows.
        std::vector<cf::unique_string> held;
        std::vector<CFSTR> names;
        for (const std::u16string& name : c.asked) {
            held.emplace_back(CfCreateString(name.c_str()));
            names.push_back(held.back().get());
        }
        RecordingSink sink;
        uint64_t revision = 0;
        EXPECT_EQ(by_user->LoadUsers(CfCreateString(u"UsersPlant"), names.data(), static_cast<uint32_t>(names.size()),
                                     &sink, &revision),
                  RESULT_OK);
        RowUsers expected;
        // at() throws for a name missing from the table, so a misspelt case cannot pass as an
        // empty expectation.
        for (const std::u16string& name : c.handed) expected.emplace(name, kSpellings.at(name));
        EXPECT_TRUE(sink.users == expected);
        // Nothing is saved between these loads, so the revision must still be the one seen on
        // opening, whichever users were asked for.
        EXPECT_EQ(revision, opened);
    }

    {
        RecordingSink refusing(0);
        EXPECT_EQ(by_user->LoadUsers(CfCreateString(u"UsersPlant"), bob, 1, &refusing, nullptr), RecordingSink::kRefused);
        EXPECT_EQ(refusing.calls, 1) << "nothing is handed over after the refusal";
    }
    RecordingSink none;
    EXPECT_EQ(by_user->LoadUsers(CfCreateString(u"NeverStored"), bob, 1, &none, nullptr), RESULT_NO_DATA);
    EXPECT_EQ(by_user->LoadUsers(CfCreateString(u"NeverStored"), nullptr, 0, &none, nullptr), RESULT_NO_DATA);
    // A null name and an empty name are refused as invalid arguments, unlike a name that is merely
    // not stored.
    const CFSTR null_name[] = {nullptr};
    const cf::unique_string empty(CfCreateString(u""));
    const CFSTR empty_name[] = {empty.get()};
    EXPECT_EQ(by_user->LoadUsers(CfCreateString(u"UsersPlant"), bob, 1, nullptr, nullptr), RESULT_INVALID_ARG);
    EXPECT_EQ(by_user->LoadUsers(nullptr, bob, 1, &none, nullptr), RESULT_INVALID_ARG);
    EXPECT_EQ(by_user->LoadUsers(CfCreateString(u"UsersPlant"), nullptr, 1, &none, nullptr), RESULT_INVALID_ARG);
    EXPECT_EQ(by_user->LoadUsers(CfCreateString(u"UsersPlant"), null_name, 1, &none, nullptr), RESULT_INVALID_ARG);
    EXPECT_EQ(by_user->LoadUsers(CfCreateString(u"UsersPlant"), empty_name, 1, &none, nullptr), RESULT_INVALID_ARG);
    EXPECT_EQ(none.calls, 0);
}

// ListUsers hands over the stored names as they are spelt, with neither keys nor values, and must
// leave the source's record of what its host already knows untouched.
void check_user_names_interface(IUserProfileDatasource* source)
{
    ASSERT_NE(source, nullptr);
    const cf::com_ptr<IUserProfileUserNames> names = interface_of<IUserProfileUserNames>(source, IID_IUserProfileUserNames);
    ASSERT_TRUE(names);
    const cf::com_ptr<IUserProfileSourceSync> sync = interface_of<IUserProfileSourceSync>(source, IID_IUserProfileSourceSync);
    ASSERT_TRUE(sync);
    ASSERT_EQ(save_spellings(source, u"NamesPlant"), RESULT_OK);
    cf::unique_variant loaded;
    // Brings this instance up to date with the store; the ReadChanges call further down relies on
    // it when it expects no news.
    ASSERT_EQ(source->Load(CfCreateString(u"NamesPlant"), loaded.get()), RESULT_OK);

    RecordingSink sink;
    uint64_t revision = 0;
    EXPECT_EQ(names->ListUsers(CfCreateString(u"NAMESPLANT"), &sink, &revision), RESULT_OK);
    RowUsers expected;
    for (const auto& [user, keys] : kSpellings) expected.emplace(user, RowUsers::mapped_type{});
    EXPECT_TRUE(sink.users == expected) << "every name once, no key or value";
    // Five names, five calls. A name handed over twice would not show in the map but would show
    // here.
    EXPECT_EQ(sink.calls, static_cast<int>(kSpellings.size()));
    EXPECT_NE(revision, 0u);
    // Reuses the sink, so it has to come after the count above has been checked.
    EXPECT_EQ(names->ListUsers(CfCreateString(u"NamesPlant"), &sink, nullptr), RESULT_OK) << "the revision may be left out";

    {
        // Listing moves nothing: what this instance saved and loaded is still no news to it.
        uint64_t from = 0;
        cf::unique_variant users, removed;
        bool whole = true;
        // RESULT_FALSE means there is nothing new to report. Had the listing altered what the
        // source remembers for this host, changes could turn up here.
        EXPECT_EQ(sync->ReadChanges(CfCreateString(u"NamesPlant"), &from, users.get(), removed.get(), &whole), RESULT_FALSE);
    }
    for (const int refuse_at : {0, 2}) {
        SCOPED_TRACE("refused at call " + std::to_string(refuse_at));
        RecordingSink refusing(refuse_at);
        EXPECT_EQ(names->ListUsers(CfCreateString(u"NamesPlant"), &refusing, nullptr), RecordingSink::kRefused);
        EXPECT_EQ(refusing.calls, refuse_at + 1) << "nothing is handed over after the refusal";
    }
    RecordingSink none;
    // An arbitrary starting value: a listing that finds no context must not write the revision.
    uint64_t untouched = 7;
    EXPECT_EQ(names->ListUsers(CfCreateString(u"NeverStored"), &none, &untouched), RESULT_NO_DATA);
    EXPECT_EQ(names->ListUsers(CfCreateString(u"NamesPlant"), nullptr, nullptr), RESULT_INVALID_ARG);
    EXPECT_EQ(names->ListUsers(nullptr, &none, nullptr), RESULT_INVALID_ARG);
    EXPECT_EQ(names->ListUsers(CfCreateString(u""), &none, nullptr), RESULT_INVALID_ARG);
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(untouched, 7u);
}

}  // namespace source_test
