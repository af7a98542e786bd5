// Profiles committed by one station come back exactly to the next: every text, every shape; the
// schema is made on first use and a context is matched by its folded name. The tables are those
// every data source passes (plugins/common/tests/shared_cases.cpp); this file adds the SQL text
// aimed at this plug-in's own schema.
#include "plugins/postgres/schema.h"
#include "plugins/common/tests/source_contract.h"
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
