// Profiles committed by one station come back exactly to the next: every text, every shape; the
// schema is made on first use and a context is matched by its folded name. The tables are those
// every data source passes (plugins/common/tests/shared_cases.cpp); this file adds the SQL text
// aimed at this plug-in's own schema.
#include "plugins/postgres/schema.h"
#include "plugins/common/tests/source_contract.h"
#include "plugins/common/tests/sync_station.h"
#include "plugins/postgres/tests/postgres_fixture.h"

namespace postgres_test {
namespace {

using support::Str;

TEST_F(PostgresSourceTest, EveryTextRoundTripsExactly)
{
    check_every_text_round_trips({
        {"SQL text", u"ctx'); drop table userprofile.contexts;--", u"robert'); DROP TABLE userprofile.users;--",
         u"\"key\"; DELETE FROM userprofile.key_values",
         {u"'; DROP SCHEMA userprofile CASCADE; --", u"SELECT * FROM users WHERE 1=1 OR ''=''",
          u"$1 $2 :name @x ?y %_\\", u"\"quoted\" 'single' `back` E'\\x00'"}},
    });
}

TEST_F(PostgresSourceTest, LoadRowsHandsOverWhatLoadAnswersAndStopsWhereTheSinkRefuses)
{
    const cf::com_ptr<IUserProfileDatasource> source = new_instance();
    check_row_interface(source.get());
}

TEST_F(PostgresSourceTest, LoadUsersHandsOverTheNamedUsersOnly)
{
    const cf::com_ptr<IUserProfileDatasource> source = new_instance();
    check_user_interface(source.get());
}

TEST_F(PostgresSourceTest, ListUsersHandsOverEveryNameAndNothingElse)
{
    const cf::com_ptr<IUserProfileDatasource> source = new_instance();
    check_user_names_interface(source.get());
}

TEST_F(PostgresSourceTest, KeysWithoutValuesAndUsersWithoutKeysPersist)
{
    check_keys_without_values_and_users_without_keys_persist();
}

TEST_F(PostgresSourceTest, OneCommitOfInterleavedChangesIsStoredInOrder)
{
    check_one_commit_of_interleaved_changes_is_stored_in_order();
}

// A commit that clears the context and names what it holds afterwards keeps the stored rows it
// names instead of writing them again, and the first commit of a new context writes its rows
// without looking for stored ones: either way the store ends up holding exactly what the
// records say, whatever was stored, named twice or taken back within the commit.
TEST_F(PostgresSourceTest, ACommitThatRebuildsOrFirstFillsAContextStoresExactlyItsRecords)
{
    const Record cleared{USERPROFILE_CONTEXT_CLEARED, u""};
    const auto added = [](const char16_t* user, const char16_t* key, const char16_t* value) {
        return Record{USERPROFILE_VALUE_ADDED, user, key, value};
    };
    const std::vector<Record> stored_before{added(u"alice", u"color", u"blue"), added(u"alice", u"color", u"red"),
                                            added(u"alice", u"size", u"M"), added(u"bob", u"a", u"1"),
                                            {USERPROFILE_KEY_PRESENT, u"carol", u"x"}};
    struct Case {
        const char* name;
        std::vector<Record> before;  // committed first; none: the context is new
        std::vector<Record> commit;
        Users expected;
    };
    const std::vector<Case> cases = {
        {"a rebuild keeps the rows it names, drops the others and adds new ones",
         stored_before,
         {cleared, added(u"alice", u"color", u"red"), added(u"alice", u"note", u"n"), added(u"dave", u"d", u"1"),
          {USERPROFILE_KEY_PRESENT, u"carol", u"y"}},
         {{u"alice", {{u"color", {u"red"}}, {u"note", {u"n"}}}}, {u"carol", {{u"y", {}}}}, {u"dave", {{u"d", {u"1"}}}}}},
        {"a rebuild that takes something back empties the context first",
         stored_before,
         {cleared, added(u"alice", u"color", u"red"), {USERPROFILE_VALUE_REMOVED, u"alice", u"color", u"red"},
          added(u"erin", u"e", u"1")},
         {{u"alice", {{u"color", {}}}}, {u"erin", {{u"e", {u"1"}}}}}},
        {"a rebuild that names nothing leaves the context empty", stored_before, {cleared}, {}},
        {"a new context's rows named more than once are stored once",
         {},
         {added(u"alice", u"k", u"v"), added(u"bob", u"k", u"v"), added(u"alice", u"k", u"v"), added(u"alice", u"k", u"w"),
          {USERPROFILE_USER_PRESENT, u"bob"}, {USERPROFILE_KEY_PRESENT, u"alice", u"k"}},
         {{u"alice", {{u"k", {u"v", u"w"}}}}, {u"bob", {{u"k", {u"v"}}}}}},
        {"a new context's rows taken back and added again are stored",
         {},
         {added(u"alice", u"k", u"v"), {USERPROFILE_VALUE_REMOVED, u"alice", u"k", u"v"}, added(u"alice", u"k", u"v"),
          added(u"bob", u"j", u"1"), {USERPROFILE_USER_REMOVED, u"bob"}},
         {{u"alice", {{u"k", {u"v"}}}}}},
        {"a new context cleared within its first commit keeps what came after",
         {},
         {added(u"alice", u"k", u"1"), cleared, added(u"bob", u"k", u"2"), added(u"alice", u"j", u"3")},
         {{u"alice", {{u"j", {u"3"}}}}, {u"bob", {{u"k", {u"2"}}}}}},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string context = u"rebuilt" + std::u16string(1, static_cast<char16_t>(u'a' + serial++));
        Station station(new_instance());
        ASSERT_TRUE(station.usable());
        EXPECT_EQ(station.load(context), RESULT_NO_DATA);
        if (!c.before.empty()) {
            ASSERT_EQ(station.commit(context, c.before), RESULT_OK) << failure_lines();
        }
        ASSERT_EQ(station.commit(context, c.commit), RESULT_OK) << failure_lines();
        const auto stored = stored_context(context);
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(same_users(c.expected, *stored));
    }
}

TEST_F(PostgresSourceTest, AContextNeverStoredLoadsEmptyAndCommitsEmpty)
{
    check_a_context_never_stored_loads_empty_and_commits_empty();
}

TEST_F(PostgresSourceTest, ContextsMatchInAnyLetterCaseAndKeepTheLastCommittedName)
{
    check_contexts_match_in_any_letter_case();
}

TEST_F(PostgresSourceTest, TheSchemaIsMadeOnFirstUseAndEveryCreationStringFormReachesIt)
{
    StoredServer server = stored();
    EXPECT_EQ(server.query("SELECT count(*)::text FROM pg_namespace WHERE nspname = 'userprofile'"),
              std::vector<std::string>{"0"});
    {
        Host writer = host_with(u"plant1");
        ASSERT_EQ(add(writer, u"plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(writer->Commit(Str(u"plant1")), RESULT_OK);
    }
    EXPECT_EQ(server.query("SELECT version::text FROM userprofile.schema_version"),
              std::vector<std::string>{std::to_string(postgres_source::kSchemaVersion)});

    // The same database as a URI, the password in a password file instead of the environment.
    const std::string passfile = password_file("*:*:*:*:" + password);
    set_variable("PGPASSWORD", std::nullopt);
    set_variable("PGPASSFILE", passfile);
    const std::string role = keyword_of(connection, "user");
    const std::string socket = keyword_of(connection, "host");
    const std::string port = keyword_of(connection, "port");
    use_creation_string("postgresql://" + role + "@/" + database + "?host=" + socket + "&port=" + port);

    Host reader = host_with(u"PLANT1");
    EXPECT_EQ(read(reader, u"PLANT1", u"alice", u"color"), Values{u"blue"});
    EXPECT_TRUE(source_failures().empty());
}

}  // namespace
}  // namespace postgres_test
