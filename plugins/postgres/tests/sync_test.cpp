// Stations on one server told what the others committed, and woken by their commits' notices;
// the cases every data source passes (plugins/common/tests/sync_cases.cpp), then the server's own.
#include <chrono>
#include <future>
#include <optional>
#include <thread>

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

// The names passed in are those of the postgres source's own methods, so the shared check can be
// told which ones to expect.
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
    fault.make = [this] {
        // No reconnect budget: the wait fails as soon as it finds the server away.
        set_variable("CF_USERPROFILE_RECONNECT_MS", "0");
        ASSERT_TRUE(server("stop"));
    };
    fault.mend = [this] { ASSERT_TRUE(server("start")); };
    fault.read_line = {"CUserProfilePostgresSource::ReadChanges", "user="};
    fault.wait_line = {"CUserProfilePostgresSource::WaitForChange", "user="};
    check_a_failing_store_fails_read_and_wait_and_counts_nothing(fault);
}

TEST_F(PostgresSourceTest, AWaitAfterTheServerRestartedListensAgainWithoutAFailure)
{
    // Two stations are needed because a wait is woken by another instance's commit: a commits and
    // b waits.
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(a.usable() && b.usable());
    ASSERT_EQ(a.load(u"plant1"), RESULT_NO_DATA);
    ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"alice", u"k", u"v"}}), RESULT_OK);
    ASSERT_EQ(b.load(u"plant1"), RESULT_OK);
    EXPECT_EQ(b.wait(u"plant1", 0, 50), kNo);  // its listener is kept for the next wait
    ASSERT_TRUE(server("stop"));
    ASSERT_TRUE(server("start"));
    // Drops what was traced up to the restart, so the check for failures at the end covers only
    // what follows it.
    trace->clear();
    // The kept listener lost its connection in the restart. This wait must replace it and end as a
    // quiet one, without reporting a failure.
    EXPECT_EQ(b.wait(u"plant1", 0, 50), kNo) << failure_lines();
    ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"bob", u"k", u"v"}}), RESULT_OK) << failure_lines();
    // Shows that the new listener really hears notices: the commit of bob has to end this wait
    // within its 5000 ms. The short wait above would also pass with a deaf listener.
    EXPECT_EQ(b.wait(u"plant1", 0, 5000), RESULT_OK) << failure_lines();
    EXPECT_TRUE(source_failures().empty()) << failure_lines();
}

// `maker` makes `context` with alice/k = v (revision 1), then `reader` loads it.
::testing::AssertionResult made_and_loaded(Station& maker, Station& reader, const std::u16string& context)
{
    if (!maker.usable() || !reader.usable()) return ::testing::AssertionFailure() << "no sync extension";
    if (maker.load(context) != RESULT_NO_DATA) return ::testing::AssertionFailure() << "the context was stored";
    if (maker.commit(context, {{USERPROFILE_VALUE_ADDED, u"alice", u"k", u"v"}}) != RESULT_OK)
        return ::testing::AssertionFailure() << "the first commit failed";
    if (reader.load(context) != RESULT_OK) return ::testing::AssertionFailure() << "the reader's Load failed";
    return ::testing::AssertionSuccess();
}

// The sessions of the plug-in (of this test program) on the test's database.
int plugin_sessions(StoredServer& server, const std::string& database)
{
    const auto count = server.query("SELECT count(*)::text FROM pg_stat_activity WHERE datname = '" + database +
                                    "' AND application_name = 'userprofile'");
    return count && count->size() == 1 ? std::stoi(count->front()) : -1;
}

// A wait that finds its server gone keeps trying within the reconnect budget; once the server is
// back it listens again and sees what was committed before it did, with no failure on the way.
TEST_F(PostgresSourceTest, AWaitRidesOutAStoppedServerAndSeesTheCommitMadeBeforeItListensAgain)
{
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(made_and_loaded(a, b, u"plant1"));
    EXPECT_EQ(b.wait(u"plant1", 1, 50), kNo);  // listening
    trace->clear();
    auto waited = std::async(std::launch::async, [&] { return b.wait(u"plant1", 1, 60000); });
    ASSERT_TRUE(server("stop"));
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
        << "the wait ended while the server was away";
    ASSERT_TRUE(server("start"));
    ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"bob", u"k", u"v"}}), RESULT_OK) << failure_lines();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waited.get(), RESULT_OK) << failure_lines();
    EXPECT_TRUE(source_failures().empty()) << failure_lines();
}

// Past the budget the wait fails, and says why.
TEST_F(PostgresSourceTest, AWaitFailsOnceTheServerStayedAwayForTheReconnectBudget)
{
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(made_and_loaded(a, b, u"plant1"));
    EXPECT_EQ(b.wait(u"plant1", 1, 50), kNo);
    set_variable("CF_USERPROFILE_RECONNECT_MS", "1000");
    ASSERT_TRUE(server("stop"));
    trace->clear();
    // A deadline far past the budget: the wait ends with a failure, not with "no change".
    const CFRESULT waited = b.wait(u"plant1", 1, 60000);
    ASSERT_TRUE(server("start"));
    EXPECT_EQ(waited, RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::WaitForChange", "stayed out of reach for 1000 ms"}))
        << failure_lines();
    // Back within the budget, the next wait reaches it again.
    EXPECT_EQ(b.wait(u"plant1", 1, 50), kNo) << failure_lines();
}

// Instances of one process, their contexts and their waits share one session with the server.
TEST_F(PostgresSourceTest, TheInstancesOfOneProcessAndTheirWaitsHoldOneSession)
{
    Station a(new_instance());
    Station b(new_instance());
    Station c(new_instance());
    ASSERT_TRUE(made_and_loaded(a, b, u"plant1"));
    ASSERT_TRUE(c.usable());
    ASSERT_EQ(c.load(u"plant2"), RESULT_NO_DATA);
    ASSERT_EQ(c.commit(u"plant2", {{USERPROFILE_VALUE_ADDED, u"carol", u"k", u"v"}}), RESULT_OK);
    ASSERT_EQ(a.load(u"plant2"), RESULT_OK);
    // Two waits at once, on two contexts, while the third instance commits.
    auto on_plant1 = std::async(std::launch::async, [&] { return b.wait(u"plant1", 1, 20000); });
    auto on_plant2 = std::async(std::launch::async, [&] { return a.wait(u"plant2", 0, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    StoredServer watcher = stored();
    EXPECT_EQ(plugin_sessions(watcher, database), 1);
    ASSERT_EQ(c.commit(u"plant2", {{USERPROFILE_VALUE_ADDED, u"carol", u"k", u"w"}}), RESULT_OK);
    EXPECT_EQ(on_plant2.get(), RESULT_OK) << failure_lines();
    EXPECT_EQ(on_plant1.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "a commit of another context woke the wait";
    ASSERT_EQ(c.load(u"plant1"), RESULT_OK);
    ASSERT_EQ(c.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"carol", u"k", u"v"}}), RESULT_OK);
    EXPECT_EQ(on_plant1.get(), RESULT_OK) << failure_lines();
    EXPECT_EQ(plugin_sessions(watcher, database), 1);
    EXPECT_TRUE(source_failures().empty()) << failure_lines();
}

// A session that nothing uses is closed by the server after the idle bound, and the next call
// connects again without a failure; a waiting station's session is kept alive by its pings.
TEST_F(PostgresSourceTest, IdleSessionsCloseAndWaitingOnesStay)
{
    const std::string creation = with_keyword(connection, "options", "-c idle_session_timeout=1s");
    Station a(instance_with(std::u16string(creation.begin(), creation.end())));
    Station b(instance_with(std::u16string(creation.begin(), creation.end())));
    ASSERT_TRUE(made_and_loaded(a, b, u"plant1"));
    StoredServer watcher = stored();
    trace->clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    EXPECT_EQ(plugin_sessions(watcher, database), 0) << "the idle session stayed";
    ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"bob", u"k", u"v"}}), RESULT_OK) << failure_lines();
    ASSERT_EQ(b.read_changes(u"plant1").result, RESULT_OK) << failure_lines();
    // Waiting three times the idle bound on one session.
    auto waited = std::async(std::launch::async, [&] { return b.wait(u"plant1", 2, 3000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(plugin_sessions(watcher, database), 1);
    EXPECT_EQ(waited.get(), kNo) << failure_lines();
    EXPECT_TRUE(source_failures().empty()) << failure_lines();
}

// A server with no free slot for the station is waited for within the budget, not failed at once.
TEST_F(PostgresSourceTest, AStationThatFindsTheServerFullWaitsForASlot)
{
    StoredServer admin = stored();
    ASSERT_TRUE(admin.execute("ALTER DATABASE \"" + database + "\" CONNECTION LIMIT 2")) << admin.error();
    // The test's two connections take both slots.
    std::optional<StoredServer> holder;
    holder.emplace(connection_with_password);
    ASSERT_TRUE(holder->connected()) << holder->error();
    Station a(new_instance());
    ASSERT_TRUE(a.usable());
    trace->clear();
    auto loaded = std::async(std::launch::async, [&] { return a.load(u"plant1"); });
    EXPECT_EQ(loaded.wait_for(std::chrono::milliseconds(1000)), std::future_status::timeout)
        << "the load did not wait for a slot: " << failure_lines();
    holder.reset();
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(loaded.get(), RESULT_NO_DATA) << failure_lines();
    EXPECT_TRUE(source_failures().empty()) << failure_lines();
}

TEST_F(PostgresSourceTest, TablesOfThePreviousVersionAreMigratedInPlaceWithTheirRevisions)
{
    StoredServer server = stored();
    check_a_store_of_the_previous_version_keeps_profiles_and_revisions(
        [&] {
            ASSERT_TRUE(server.execute("ALTER TABLE userprofile.revisions DROP COLUMN writer_name; "
                                       "ALTER TABLE userprofile.revisions DROP COLUMN sequence; "
                                       "UPDATE userprofile.schema_version SET version = 5"))
                << server.error();
        },
        [&] {
            EXPECT_EQ(server.query("SELECT version::text FROM userprofile.schema_version"),
                      std::vector<std::string>{std::to_string(postgres_source::kSchemaVersion)});
            EXPECT_EQ(server.query("SELECT revision || ' ' || sequence FROM userprofile.revisions ORDER BY revision"),
                      (std::vector<std::string>{"1 0", "2 0"}));
        });
}

TEST_F(PostgresSourceTest, TheKeptRevisionsAreListedWithWriterTimeAndUsers)
{
    check_revisions_are_listed();
}

TEST_F(PostgresSourceTest, ReadRevisionsRefusesBadInput)
{
    check_revision_listing_refuses_bad_input();
}

TEST_F(PostgresSourceTest, TablesOfTheVersionBeforeWriterNamesAreMigratedAndTheirRecordsListed)
{
    StoredServer server = stored();
    check_records_of_the_previous_version_have_no_writer_name([&] {
        ASSERT_TRUE(server.execute("ALTER TABLE userprofile.revisions DROP COLUMN writer_name; "
                                   "UPDATE userprofile.schema_version SET version = 6"))
            << server.error();
    });
    EXPECT_EQ(server.query("SELECT version::text FROM userprofile.schema_version"),
              std::vector<std::string>{std::to_string(postgres_source::kSchemaVersion)});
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
    check_a_context_taken_back_to_before_it_was_made_reads_empty(keep, take_back);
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
