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
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(a.usable() && b.usable());
    ASSERT_EQ(a.load(u"plant1"), RESULT_NO_DATA);
    ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"alice", u"k", u"v"}}), RESULT_OK);
    ASSERT_EQ(b.load(u"plant1"), RESULT_OK);
    EXPECT_EQ(b.wait(u"plant1", 0, 50), kNo);  // its listener is connected
    ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"bob", u"k", u"v"}}), RESULT_OK);

    ASSERT_TRUE(server("stop"));
    trace->clear();
    const ChangesRead failed = b.read_changes(u"plant1", 1);
    EXPECT_EQ(failed.result, RESULT_FAIL);
    EXPECT_EQ(failed.revision, 1u) << "the revision stays where it was";
    EXPECT_TRUE(failed.users_empty && failed.removed_empty);
    EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::ReadChanges", "user="}));
    trace->clear();
    EXPECT_EQ(b.wait(u"plant1", 1, 2000), RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::WaitForChange", "user="}));

    ASSERT_TRUE(server("start"));
    const ChangesRead read = b.read_changes(u"plant1", 1);
    EXPECT_EQ(read.result, RESULT_OK) << describe(read);
    EXPECT_EQ(read.revision, 2u);
    EXPECT_TRUE(same_users({{u"bob", {{u"k", {u"v"}}}}}, read.users));
    EXPECT_EQ(b.wait(u"plant1", 1, 2000), RESULT_OK);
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

TEST_F(PostgresSourceTest, RevisionRecordsArePrunedSoTheTablesDoNotGrow)
{
    set_variable("CF_USERPROFILE_KEPT_REVISIONS", "5");
    Station a(new_instance());
    ASSERT_TRUE(a.usable());
    ASSERT_EQ(a.load(u"plant1"), RESULT_NO_DATA);
    for (int i = 0; i < 40; ++i) {
        std::u16string value = u"v";
        for (const char digit : std::to_string(i)) value.push_back(static_cast<char16_t>(digit));
        ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"alice", u"k", value}}), RESULT_OK);
    }
    StoredServer server = stored();
    EXPECT_EQ(server.query("SELECT revision || ' ' || pruned_through FROM userprofile.contexts"),
              std::vector<std::string>{"40 35"});
    EXPECT_EQ(server.query("SELECT min(revision) || ' ' || max(revision) || ' ' || count(*) FROM userprofile.revisions"),
              std::vector<std::string>{"36 40 5"});
    EXPECT_EQ(server.query("SELECT count(*)::text FROM userprofile.revision_users"), std::vector<std::string>{"5"});
}

TEST_F(PostgresSourceTest, TablesOfVersionTwoAreMigratedToRevisionsWithTheirProfilesKept)
{
    StoredServer server = stored();
    ASSERT_TRUE(server.execute("DROP SCHEMA IF EXISTS userprofile CASCADE")) << server.error();
    // The tables as the second release left them (its view shortened: the migration leaves it).
    ASSERT_TRUE(server.execute(R"sql(
CREATE SCHEMA userprofile;
CREATE TABLE userprofile.schema_version(version integer NOT NULL);
CREATE TABLE userprofile.contexts(id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, folded_name bytea NOT NULL,
  name bytea NOT NULL, folded_hash bytea GENERATED ALWAYS AS (sha256(folded_name)) STORED UNIQUE);
CREATE TABLE userprofile.users(context_id bigint NOT NULL REFERENCES userprofile.contexts(id),
  user_name bytea NOT NULL, user_hash bytea GENERATED ALWAYS AS (sha256(user_name)) STORED,
  PRIMARY KEY(context_id, user_hash));
CREATE TABLE userprofile.user_keys(context_id bigint NOT NULL, user_name bytea NOT NULL, key_name bytea NOT NULL,
  user_hash bytea GENERATED ALWAYS AS (sha256(user_name)) STORED,
  key_hash bytea GENERATED ALWAYS AS (sha256(key_name)) STORED,
  PRIMARY KEY(context_id, user_hash, key_hash),
  FOREIGN KEY(context_id, user_hash) REFERENCES userprofile.users(context_id, user_hash));
CREATE TABLE userprofile.key_values(context_id bigint NOT NULL, user_name bytea NOT NULL, key_name bytea NOT NULL,
  value_text bytea NOT NULL, user_hash bytea GENERATED ALWAYS AS (sha256(user_name)) STORED,
  key_hash bytea GENERATED ALWAYS AS (sha256(key_name)) STORED,
  value_hash bytea GENERATED ALWAYS AS (sha256(value_text)) STORED,
  PRIMARY KEY(context_id, user_hash, key_hash, value_hash),
  FOREIGN KEY(context_id, user_hash, key_hash) REFERENCES userprofile.user_keys(context_id, user_hash, key_hash));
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
    const Users before{{u"alice", {{u"color", {u"blue"}}}}, {u"bob", {{u"k", {}}}}};
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(a.usable() && b.usable());
    Users loaded;
    ASSERT_EQ(a.load(u"Plant1", &loaded), RESULT_OK);
    EXPECT_TRUE(same_users(before, loaded));
    ASSERT_EQ(b.load(u"Plant1"), RESULT_OK);
    EXPECT_EQ(server.query("SELECT version::text FROM userprofile.schema_version"),
              std::vector<std::string>{std::to_string(postgres_source::kSchemaVersion)});
    EXPECT_EQ(server.query("SELECT revision || ' ' || pruned_through FROM userprofile.contexts"),
              std::vector<std::string>{"0 0"});

    // The migrated context takes revisions from its first commit on.
    ASSERT_EQ(a.commit(u"Plant1", {{USERPROFILE_VALUE_REMOVED, u"alice", u"color", u"blue"},
                                   {USERPROFILE_KEY_DROPPED, u"alice", u"color"}}),
              RESULT_OK);
    const ChangesRead read = b.read_changes(u"Plant1");
    EXPECT_EQ(read.result, RESULT_OK) << describe(read);
    EXPECT_EQ(read.revision, 1u);
    EXPECT_TRUE(same_users({{u"alice", {}}}, read.users));
    EXPECT_EQ(b.wait(u"Plant1", 0, 1000), RESULT_OK);
    EXPECT_TRUE(same_users({{u"alice", {}}, {u"bob", {{u"k", {}}}}}, server.context(u"plant1").value_or(Users{})));
}

}  // namespace
}  // namespace postgres_test
