// Stations on one server told what the others committed, and woken by their commits' notices;
// the cases every data source passes (plugins/common/tests/sync_cases.cpp), then the server's own.
#include "plugins/common/tests/sync_station.h"
#include "plugins/postgres/schema.h"
#include "plugins/postgres/tests/postgres_fixture.h"

namespace postgres_test {
namespace {

TEST_F(PostgresSourceTest, OtherInstancesCommitsAreReadByRevision)
{
    check_other_instances_commits_are_read();
}

TEST_F(PostgresSourceTest, ACommitOfManyUsersIsReadAsTheWholeContext)
{
    check_a_commit_of_many_users_is_read_whole();
}

TEST_F(PostgresSourceTest, ReadChangesAndWaitForChangeRefuseBadInput)
{
    check_sync_refuses_bad_input("CUserProfilePostgresSource::ReadChanges",
                                 "CUserProfilePostgresSource::WaitForChange");
}

TEST_F(PostgresSourceTest, WaitsWakeForOtherInstancesCommitsOnly)
{
    check_waits_wake_for_other_instances_commits("postgres");
}

TEST_F(PostgresSourceTest, AStoppedServerFailsReadAndWaitAndCountsNothing)
{
    StoreFault fault;
    fault.after_load = [](Station& reader) {
        EXPECT_EQ(reader.wait(u"plant1", 0, 50), kNo);  // its listener is connected
    };
    fault.make = [this] { ASSERT_TRUE(server("stop")); };
    fault.mend = [this] { ASSERT_TRUE(server("start")); };
    fault.read_line = {"CUserProfilePostgresSource::ReadChanges", "user="};
    fault.wait_line = {"CUserProfilePostgresSource::WaitForChange", "user="};
    check_a_failing_store_fails_read_and_wait_and_counts_nothing(fault);
}

TEST_F(PostgresSourceTest, AWaitAfterTheServerRestartedListensAgainWithoutAFailure)
{
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(a.usable() && b.usable());
    ASSERT_EQ(a.load(u"plant1"), RESULT_NO_DATA);
    ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"alice", u"k", u"v"}}), RESULT_OK);
    ASSERT_EQ(b.load(u"plant1"), RESULT_OK);
    EXPECT_EQ(b.wait(u"plant1", 0, 50), kNo);  // its listener is kept for the next wait
    ASSERT_TRUE(server("stop"));
    ASSERT_TRUE(server("start"));
    trace->clear();
    EXPECT_EQ(b.wait(u"plant1", 0, 50), kNo) << failure_lines();
    ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"bob", u"k", u"v"}}), RESULT_OK) << failure_lines();
    EXPECT_EQ(b.wait(u"plant1", 0, 5000), RESULT_OK) << failure_lines();
    EXPECT_TRUE(source_failures().empty()) << failure_lines();
}

TEST_F(PostgresSourceTest, TablesOfThePreviousVersionAreMigratedInPlaceWithTheirRevisions)
{
    StoredServer server = stored();
    check_a_store_of_the_previous_version_keeps_profiles_and_revisions(
        [&] {
            ASSERT_TRUE(server.execute("ALTER TABLE userprofile.revisions DROP COLUMN sequence; "
                                       "UPDATE userprofile.schema_version SET version = 4"))
                << server.error();
        },
        [&] {
            EXPECT_EQ(server.query("SELECT version::text FROM userprofile.schema_version"),
                      std::vector<std::string>{std::to_string(postgres_source::kSchemaVersion)});
            EXPECT_EQ(server.query("SELECT revision || ' ' || sequence FROM userprofile.revisions ORDER BY revision"),
                      (std::vector<std::string>{"1 0", "2 0"}));
        });
}

TEST_F(PostgresSourceTest, TablesRestoredFromAnOlderCopyAreReadWhole)
{
    // The copy is kept in a schema beside the tables, as a restore from a dump would bring it back.
    StoredServer server = stored();
    const auto keep = [&] {
        ASSERT_TRUE(server.execute(R"sql(
DROP SCHEMA IF EXISTS kept CASCADE; CREATE SCHEMA kept;
CREATE TABLE kept.contexts AS SELECT id, folded_name, name, revision, pruned_through FROM userprofile.contexts;
CREATE TABLE kept.users AS SELECT context_id, user_name FROM userprofile.users;
CREATE TABLE kept.user_keys AS SELECT context_id, user_name, key_name FROM userprofile.user_keys;
CREATE TABLE kept.key_values AS SELECT context_id, user_name, key_name, value_text FROM userprofile.key_values;
CREATE TABLE kept.revisions AS SELECT context_id, revision, writer, made_at, whole, sequence FROM userprofile.revisions;
CREATE TABLE kept.revision_users AS SELECT context_id, revision, user_name FROM userprofile.revision_users;
)sql")) << server.error();
    };
    const auto take_back = [&] {
        ASSERT_TRUE(server.execute(R"sql(
TRUNCATE userprofile.revision_users, userprofile.revisions, userprofile.key_values, userprofile.user_keys,
  userprofile.users, userprofile.contexts;
INSERT INTO userprofile.contexts(id, folded_name, name, revision, pruned_through) OVERRIDING SYSTEM VALUE
  SELECT * FROM kept.contexts;
INSERT INTO userprofile.users(context_id, user_name) SELECT * FROM kept.users;
INSERT INTO userprofile.user_keys(context_id, user_name, key_name) SELECT * FROM kept.user_keys;
INSERT INTO userprofile.key_values(context_id, user_name, key_name, value_text) SELECT * FROM kept.key_values;
INSERT INTO userprofile.revisions(context_id, revision, writer, made_at, whole, sequence) SELECT * FROM kept.revisions;
INSERT INTO userprofile.revision_users(context_id, revision, user_name) SELECT * FROM kept.revision_users;
DROP SCHEMA kept CASCADE;
)sql")) << server.error();
    };
    check_a_store_taken_back_to_an_older_copy_is_read_whole(keep, take_back);
    check_a_station_whose_own_commits_were_taken_back_reads_whole(keep, take_back);
}

TEST_F(PostgresSourceTest, RevisionRecordsArePrunedSoTheTablesDoNotGrow)
{
    check_revision_records_are_pruned();
}

TEST_F(PostgresSourceTest, TablesOfVersionTwoAreMigratedToRevisionsWithTheirProfilesKept)
{
    StoredServer server = stored();
    ASSERT_TRUE(server.execute("DROP SCHEMA IF EXISTS userprofile CASCADE")) << server.error();
    // The tables as the second release left them: the first release's and a view (shortened:
    // the migration leaves it).
    ASSERT_TRUE(server.execute(std::string(kFirstReleaseTables) + R"sql(
CREATE VIEW userprofile.profiles(context, "user", key, value) AS
SELECT c.name, u.user_name, k.key_name, v.value_text FROM userprofile.contexts c
JOIN userprofile.users u ON u.context_id = c.id
LEFT JOIN userprofile.user_keys k ON k.context_id = u.context_id AND k.user_hash = u.user_hash
LEFT JOIN userprofile.key_values v
  ON v.context_id = k.context_id AND v.user_hash = k.user_hash AND v.key_hash = k.key_hash;
INSERT INTO userprofile.schema_version(version) VALUES (2);
INSERT INTO userprofile.contexts(folded_name, name) VALUES ('\x70006c0061006e0074003100', '\x50006c0061006e0074003100');
INSERT INTO userprofile.users(context_id, user_name) VALUES (1, '\x61006c00690063006500'), (1, '\x62006f006200');
INSERT INTO userprofile.user_keys(context_id, user_name, key_name) VALUES
  (1, '\x61006c00690063006500', '\x63006f006c006f007200'), (1, '\x62006f006200', '\x6b00');
INSERT INTO userprofile.key_values(context_id, user_name, key_name, value_text) VALUES
  (1, '\x61006c00690063006500', '\x63006f006c006f007200', '\x62006c0075006500');
)sql")) << server.error();
    check_a_store_of_version_two_is_migrated([&] {
        EXPECT_EQ(server.query("SELECT version::text FROM userprofile.schema_version"),
                  std::vector<std::string>{std::to_string(postgres_source::kSchemaVersion)});
        EXPECT_EQ(server.query("SELECT revision || ' ' || pruned_through FROM userprofile.contexts"),
                  std::vector<std::string>{"0 0"});
    });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(same_users({{u"bob", {{u"k", {}}}}}, server.context(u"plant1").value_or(Users{})));
}

}  // namespace
}  // namespace postgres_test
