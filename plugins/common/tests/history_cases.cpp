// The history extension's case tables every data-source plug-in passes: the kept commits of a
// context listed after a revision or as the newest few, with their writer's name, their time and
// the users they touched, and "pruned" when asked-for records are gone.
#include <chrono>
#include <string>
#include <vector>

#include "cf/cf_handles.hpp"
#include "framework/text/utf.h"
#include "platform/platform.h"
#include "plugins/common/tests/source_test.h"
#include "plugins/common/tests/sync_station.h"
#include "userprofile/source_history.h"

namespace source_test {
namespace {

Record added(const char16_t* user, const char16_t* key, const char16_t* value)
{
    return {USERPROFILE_VALUE_ADDED, user, key, value};
}

struct Listed {
    uint64_t revision = 0;
    std::u16string writer;
    int64_t time = 0;
    bool whole = false;
    std::vector<std::u16string> users;
};

// The answer of one ReadRevisions call, unpacked. RESULT_FAIL stays in `result` when the source
// does not offer the history interface, so a test that expects RESULT_OK or RESULT_NO_DATA then
// fails.
struct Listing {
    CFRESULT result = RESULT_FAIL;
    uint64_t revision = 0;
    bool pruned = false;
    bool array = false;  // the answer was an array of variants
    std::vector<Listed> records;
};

// The stored length is used rather than a search for a terminator, so a zero unit inside the
// string would show up in a comparison. Null reads as empty.
std::u16string text(CFSTR s)
{
    return s != nullptr ? std::u16string(s, CfStringLen(s)) : std::u16string();
}

// The number of elements of a one-dimensional array of variants in `value`; false for any other form.
bool variant_count(const CfVariant& value, uint32_t& count)
{
    // Set before the checks, so that a caller that gets false also finds a count of 0.
    count = 0;
    if (value.vt != (CF_VT_VARIANT | CF_VT_ARRAY)) return false;
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    if (CF_FAILED(CfSafeArrayGetBounds(value.v.array, &dims, &bounds)) || dims != 1) return false;
    count = bounds[0].count;
    return true;
}

// Asks the source for its history interface, reads the revisions and unpacks the nested arrays
// into plain values. The types of the fields are checked here with EXPECT, so each listing a test
// makes also checks the layout.
Listing list(IUserProfileDatasource* source, const char16_t* context, uint64_t after, uint32_t last)
{
    Listing listing;
    cf::com_ptr<IUserProfileSourceHistory> history;
    if (CF_FAILED(source->QueryInterface(&IID_IUserProfileSourceHistory, history.put_void())) || !history) return listing;
    cf::unique_variant records;
    // ReadRevisions destroys the name it is given, so a new string is made for the call and not
    // freed here.
    listing.result = history->ReadRevisions(CfCreateString(context), after, last, records.get(), &listing.revision,
                                            &listing.pruned);
    uint32_t count = 0;
    listing.array = variant_count(*records.get(), count);
    // An empty array leaves before any access to its elements; `array` still tells it from an
    // answer of another form.
    if (!listing.array || count == 0) return listing;
    const cf::array_access list_access(records.get()->v.array);
    const auto* element = static_cast<const CfVariant*>(list_access.data());
    for (uint32_t i = 0; element != nullptr && i < count; ++i) {
        uint32_t fields = 0;
        EXPECT_TRUE(variant_count(element[i], fields));
        EXPECT_EQ(fields, static_cast<uint32_t>(USERPROFILE_REVISION_FIELDS));
        // A short record is skipped, since the reads below would go past its end. It is then
        // missing from the records, so a comparison of the revision numbers fails too.
        if (fields < USERPROFILE_REVISION_FIELDS) continue;
        const cf::array_access field_access(element[i].v.array);
        const auto* field = static_cast<const CfVariant*>(field_access.data());
        if (field == nullptr) continue;
        EXPECT_EQ(field[USERPROFILE_REVISION_NUMBER].vt, CF_VT_I8);
        EXPECT_EQ(field[USERPROFILE_REVISION_WRITER].vt, CF_VT_STRING);
        EXPECT_EQ(field[USERPROFILE_REVISION_TIME].vt, CF_VT_I8);
        EXPECT_EQ(field[USERPROFILE_REVISION_WHOLE].vt, CF_VT_I4);
        Listed record{static_cast<uint64_t>(field[USERPROFILE_REVISION_NUMBER].v.i8),
                      text(field[USERPROFILE_REVISION_WRITER].v.str), field[USERPROFILE_REVISION_TIME].v.i8,
                      field[USERPROFILE_REVISION_WHOLE].v.i4 != 0, {}};
        const CfVariant& users = field[USERPROFILE_REVISION_USERS];
        // The users come as an array of strings, or as an empty variant for a commit recorded as
        // whole. Any other type fails the check in the else branch.
        if (users.vt == (CF_VT_STRING | CF_VT_ARRAY)) {
            const cf::array_access access(users.v.array);
            uint32_t dims = 0;
            const CfSafeArrayBound* bounds = nullptr;
            (void)CfSafeArrayGetBounds(users.v.array, &dims, &bounds);
            const auto* names = static_cast<const CFSTR*>(access.data());
            for (uint32_t u = 0; names != nullptr && u < bounds[0].count; ++u) record.users.push_back(text(names[u]));
        } else {
            EXPECT_EQ(users.vt, CF_VT_EMPTY);
        }
        listing.records.push_back(std::move(record));
    }
    return listing;
}

// Keeps the order of the listing, so that comparing with {1, 2, 3} also checks that the oldest
// comes first.
std::vector<uint64_t> revisions_of(const Listing& listing)
{
    std::vector<uint64_t> out;
    for (const Listed& record : listing.records) out.push_back(record.revision);
    return out;
}

// What this process's commits are recorded under: "user@host program".
std::u16string own_writer_name()
{
    std::string program = cf::platform::executable_path();
    // Leaves the file name of the path: in "/opt/run/tests" the last slash is at 8, so nine
    // characters go and "tests" remains. A path without a separator is kept as it is.
    if (const auto slash = program.find_last_of("/\\"); slash != std::string::npos) program.erase(0, slash + 1);
    return cf::text::utf16_from_utf8(cf::platform::station_name() + " " + program);
}

// Read from the system clock because the records count from 1970; a steady clock has no such
// starting point.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Two stations on one store make three commits, which are then listed through either of them. The
// second half lowers the number of kept records and checks what a listing says once some are gone.
void SourceTest::check_revisions_are_listed()
{
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(a.usable() && b.usable());
    {
        // Nothing is stored yet: the result is RESULT_NO_DATA, but the answer must still be an
        // array, with no elements, and revision 0.
        const Listing none = list(a.source(), u"plant1", 0, 0);
        EXPECT_EQ(none.result, RESULT_NO_DATA);
        EXPECT_TRUE(none.array && none.records.empty());
        EXPECT_EQ(none.revision, 0u);
    }
    ASSERT_EQ(a.load(u"plant1"), RESULT_NO_DATA);
    // Taken before the first commit and, as `after`, behind the last one, so that the two bracket
    // the recorded times.
    const int64_t before = now_ms();
    ASSERT_EQ(a.commit(u"plant1", {added(u"alice", u"k", u"v")}), RESULT_OK);
    ASSERT_EQ(a.commit(u"plant1", {added(u"carol", u"k", u"1"), added(u"bob", u"k", u"2")}), RESULT_OK);
    ASSERT_EQ(b.load(u"plant1"), RESULT_OK);
    // The commit writes the name as "Plant1" and the listing below asks for "PLANT1". Both must
    // reach the context made as "plant1", or this commit would not become its revision 3.
    ASSERT_EQ(b.commit(u"Plant1", {{USERPROFILE_VALUE_REMOVED, u"alice", u"k", u"v"}, {USERPROFILE_KEY_DROPPED, u"alice", u"k"}}),
              RESULT_OK);
    const int64_t after = now_ms();

    const Listing all = list(b.source(), u"PLANT1", 0, 0);
    ASSERT_EQ(all.result, RESULT_OK);
    EXPECT_EQ(all.revision, 3u);
    EXPECT_FALSE(all.pruned);
    ASSERT_EQ(revisions_of(all), (std::vector<uint64_t>{1, 2, 3}));
    // The second commit named carol before bob, yet the listing is expected to give bob first: the
    // order within a record is not that of the commit.
    const std::vector<std::vector<std::u16string>> touched = {{u"alice"}, {u"bob", u"carol"}, {u"alice"}};
    for (std::size_t i = 0; i < all.records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all.records[i].users, touched[i]);
        EXPECT_EQ(all.records[i].writer, own_writer_name());
        EXPECT_FALSE(all.records[i].whole);
        EXPECT_GE(all.records[i].time, before - 1000);  // the clock of the store's server may differ a little
        EXPECT_LE(all.records[i].time, after + 1000);
    }
    struct Case {
        const char* name;
        uint64_t after;
        uint32_t last;
        std::vector<uint64_t> listed;
    };
    // Both limits apply together: after 2 with the last 2 leaves just revision 3, as 2 itself is
    // not included. A starting point at or beyond the newest revision gives an empty list with
    // RESULT_OK, not an error, and the context's revision is still reported as 3.
    const Case cases[] = {
        {"after a revision", 1, 0, {2, 3}},
        {"the last two", 0, 2, {2, 3}},
        {"the last two after the second", 2, 2, {3}},
        {"more than there are", 0, 10, {1, 2, 3}},
        {"after the newest", 3, 0, {}},
        {"after a revision the context never had", 99, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Listing listing = list(a.source(), u"plant1", c.after, c.last);
        EXPECT_EQ(listing.result, RESULT_OK);
        EXPECT_TRUE(listing.array);
        EXPECT_EQ(listing.revision, 3u);
        EXPECT_FALSE(listing.pruned);
        EXPECT_EQ(revisions_of(listing), c.listed);
    }

    // With the records of the newest two kept, those through revision 4 are gone after commit 6.
    set_variable("CF_USERPROFILE_KEPT_REVISIONS", "2");
    // Three more commits on top of revision 3, each with the number of the revision it makes as
    // its value. The variable is set only now, so that the table above still finds all of the
    // first three records.
    for (const char16_t* value : {u"4", u"5", u"6"}) ASSERT_EQ(a.commit(u"plant1", {added(u"dave", u"k", value)}), RESULT_OK);
    const Case pruned_cases[] = {
        {"after a pruned revision", 0, 0, {5, 6}},
        {"the last four", 0, 4, {5, 6}},
        {"after the newest gone", 4, 0, {5, 6}},
        {"the last one", 0, 1, {6}},
    };
    for (const Case& c : pruned_cases) {
        SCOPED_TRACE(c.name);
        const Listing listing = list(a.source(), u"plant1", c.after, c.last);
        EXPECT_EQ(listing.result, RESULT_OK);
        EXPECT_EQ(listing.revision, 6u);
        // Pruned is expected only when the request reaches a record that is gone. The last four of
        // six would be 3 to 6, and 3 and 4 are gone, so it is true; the last one is 6, which is
        // kept, so it is false. After 4 asks for just 5 and 6, which are both there.
        EXPECT_EQ(listing.pruned, c.after < 4 && (c.last == 0 || c.last > 2)) << "pruned";
        EXPECT_EQ(revisions_of(listing), c.listed);
    }
}

// Each missing output pointer is refused with RESULT_NULL_POINTER, and a missing or empty context
// name with RESULT_INVALID_ARG.
void SourceTest::check_revision_listing_refuses_bad_input()
{
    Station station(new_instance());
    ASSERT_TRUE(station.usable());
    cf::com_ptr<IUserProfileSourceHistory> history;
    ASSERT_EQ(station.source()->QueryInterface(&IID_IUserProfileSourceHistory, history.put_void()), RESULT_OK);
    ASSERT_TRUE(history);
    cf::unique_variant records;
    uint64_t revision = 7;
    bool pruned = true;
    // Every call gets a string of its own, because ReadRevisions destroys the name even when it
    // refuses the call.
    EXPECT_EQ(history->ReadRevisions(CfCreateString(u"plant1"), 0, 0, nullptr, &revision, &pruned), RESULT_NULL_POINTER);
    EXPECT_EQ(history->ReadRevisions(CfCreateString(u"plant1"), 0, 0, records.get(), nullptr, &pruned), RESULT_NULL_POINTER);
    EXPECT_EQ(history->ReadRevisions(CfCreateString(u"plant1"), 0, 0, records.get(), &revision, nullptr),
              RESULT_NULL_POINTER);
    // A null name is expected to be refused just as the empty one in the next call.
    EXPECT_EQ(history->ReadRevisions(nullptr, 0, 0, records.get(), &revision, &pruned), RESULT_INVALID_ARG);
    EXPECT_EQ(history->ReadRevisions(CfCreateString(u""), 0, 0, records.get(), &revision, &pruned), RESULT_INVALID_ARG);
    // The name is refused before anything is written, so the variant is still empty after both
    // calls.
    EXPECT_EQ(records.get()->vt, CF_VT_EMPTY);
}

// Commits once, has `downgrade` change the store, then commits again through a new station. The
// listing must hold both records: the older without a writer name, the newer with one.
void SourceTest::check_records_of_the_previous_version_have_no_writer_name(const std::function<void()>& downgrade)
{
    {
        // The station lives in a block of its own, so that it is gone before the store is changed
        // underneath.
        Station a(new_instance());
        ASSERT_TRUE(a.usable());
        ASSERT_EQ(a.load(u"plant1"), RESULT_NO_DATA);
        ASSERT_EQ(a.commit(u"plant1", {added(u"alice", u"k", u"v")}), RESULT_OK);
    }
    downgrade();
    // A failed ASSERT inside the callback returns from the callback alone, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
    Station b(new_instance());
    ASSERT_EQ(b.load(u"plant1"), RESULT_OK) << failure_lines();
    ASSERT_EQ(b.commit(u"plant1", {added(u"bob", u"k", u"w")}), RESULT_OK);
    const Listing listing = list(b.source(), u"plant1", 0, 0);
    ASSERT_EQ(listing.result, RESULT_OK) << failure_lines();
    ASSERT_EQ(revisions_of(listing), (std::vector<uint64_t>{1, 2}));
    // The missing name reads as empty, while the users of the same record are still listed.
    EXPECT_EQ(listing.records[0].writer, u"");
    EXPECT_EQ(listing.records[0].users, std::vector<std::u16string>{u"alice"});
    EXPECT_EQ(listing.records[1].writer, own_writer_name());
}

}  // namespace source_test
