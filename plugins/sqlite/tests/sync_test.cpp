// Instances on one database file told what the others committed, and woken by their commits;
// the cases every data source passes (plugins/common/tests/sync_cases.cpp), then the file's own.
#include <fstream>
#include <iterator>
#include <random>

#include "plugins/common/tests/sync_station.h"
#include "plugins/sqlite/schema.h"
#include "plugins/sqlite/tests/sqlite_fixture.h"

namespace sqlite_test {
namespace {

// Reads the whole file in binary mode, so the bytes come back exactly as they are on disk. A file
// that cannot be opened gives an empty string, not an error.
std::string contents_of(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(SqliteSourceTest, OtherInstancesCommitsAreReadByRevision)
{
    check_other_instances_commits_are_read();
}

TEST_F(SqliteSourceTest, ACommitOfManyUsersIsReadAsTheWholeContext)
{
    check_a_commit_of_many_users_is_read_whole();
}

TEST_F(SqliteSourceTest, ReadChangesAndWaitForChangeRefuseBadInput)
{
    check_sync_refuses_bad_input("CUserProfileSqliteSource::ReadChanges", "CUserProfileSqliteSource::WaitForChange");
}

TEST_F(SqliteSourceTest, WaitsWakeForOtherInstancesCommitsOnly)
{
    check_waits_wake_for_other_instances_commits("sqlite");
}

TEST_F(SqliteSourceTest, AFileOfThePreviousVersionIsMigratedInPlaceWithItsRevisions)
{
    // The first callback turns the file back into one of version 4, the second looks at it after
    // the migration. An ASSERT that fails inside a callback leaves only that callback, not the
    // test.
    check_a_store_of_the_previous_version_keeps_profiles_and_revisions(
        [&] {
            // The columns go and the version number is lowered together, so that the file's tables
            // agree with the version it claims.
            ASSERT_TRUE(StoredFile(database).execute("ALTER TABLE revisions DROP COLUMN writer_name; "
                                                     "ALTER TABLE revisions DROP COLUMN sequence; PRAGMA user_version = 4"));
        },
        [&] {
            StoredFile file(database);
            EXPECT_EQ(file.user_version(), sqlite_source::kSchemaVersion);
            // Revisions 1 and 2 keep their numbers. Their sequence went with the dropped column,
            // so the migrated rows hold 0 there.
            EXPECT_EQ(file.rows("SELECT revision, sequence FROM revisions ORDER BY revision"),
                      (std::vector<StoredFile::Row>{{"1", "0"}, {"2", "0"}}));
        });
}

TEST_F(SqliteSourceTest, TheKeptRevisionsAreListedWithWriterTimeAndUsers)
{
    check_revisions_are_listed();
}

TEST_F(SqliteSourceTest, ReadRevisionsRefusesBadInput)
{
    check_revision_listing_refuses_bad_input();
}

TEST_F(SqliteSourceTest, AFileOfTheVersionBeforeWriterNamesIsMigratedAndItsRecordsListed)
{
    check_records_of_the_previous_version_have_no_writer_name([&] {
        // Only writer_name is dropped here; the sequence column stays, unlike in the version 4
        // case above.
        ASSERT_TRUE(StoredFile(database).execute("ALTER TABLE revisions DROP COLUMN writer_name; PRAGMA user_version = 5"));
    });
    EXPECT_EQ(StoredFile(database).user_version(), sqlite_source::kSchemaVersion);
}

// An older copy of the file, restored through a connection, as an online restore writes: the
// stations' connections see that the file changed.
struct OlderCopy {
    std::filesystem::path database;
    std::string copy;
    // VACUUM INTO refuses a target that already holds data, so each keep needs the copy of the one
    // before to be gone; take_back removes it.
    void keep() const { ASSERT_TRUE(StoredFile(database).execute(("VACUUM INTO '" + copy + "'").c_str())); }
    // Puts the kept rows back with ordinary SQL in one transaction, so other connections see
    // either the newer content or the older, never a mixture.
    void take_back() const
    {
        std::string sql = "ATTACH '" + copy + "' AS older; BEGIN IMMEDIATE;";
        // Tables whose rows refer to others are emptied first and contexts last; the refill below
        // runs in the opposite order, so no row is ever without the one it refers to.
        for (const char* table : {"revision_users", "revisions", "key_values", "user_keys", "users", "contexts"})
            sql += std::string("DELETE FROM ") + table + ";";
        // SELECT * matches columns by position, so the copy must have the same table layout as the
        // live file.
        for (const char* table : {"contexts", "users", "user_keys", "key_values", "revisions", "revision_users"})
            sql += std::string("INSERT INTO ") + table + " SELECT * FROM older." + table + ";";
        // DETACH comes after COMMIT because the transaction has read from the attached copy, and
        // SQLite does not detach a database still in use by an open transaction.
        ASSERT_TRUE(StoredFile(database).execute((sql + "COMMIT; DETACH older;").c_str()));
        std::filesystem::remove(copy);
    }
};

TEST_F(SqliteSourceTest, AFileRestoredFromAnOlderCopyIsReadWhole)
{
    const OlderCopy older{database, utf8_path(folder / "older.db")};
    // The three checks share one copy path, so they must run one after another, each keep followed
    // by its take_back.
    check_a_store_taken_back_to_an_older_copy_is_read_whole([&] { older.keep(); }, [&] { older.take_back(); });
    check_a_station_whose_own_commits_were_taken_back_reads_whole([&] { older.keep(); }, [&] { older.take_back(); });
    check_a_context_taken_back_to_before_it_was_made_reads_empty([&] { older.keep(); }, [&] { older.take_back(); });
}

TEST_F(SqliteSourceTest, AFileThatCannotBeReadFailsReadAndWaitAndCountsNothing)
{
    // Random bytes stand in the file's place, where the open connection reads them too.
    std::string kept;
    StoreFault fault;
    fault.make = [&] {
        // The good content is saved before it is overwritten; mend writes back this same string,
        // which both lambdas capture by reference.
        kept = contents_of(database);
        // The fixed seed gives the same bytes on every run.
        std::mt19937 random(3);
        std::string bytes(kept.size(), '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        // Adding the in flag opens the existing file without truncating it. As the random bytes
        // are as many as the original ones, they cover it completely, and mend can later cover
        // them in the same way.
        std::ofstream(database, std::ios::binary | std::ios::in) << bytes;
    };
    fault.mend = [&] { std::ofstream(database, std::ios::binary | std::ios::in) << kept; };
    fault.read_line = {"CUserProfileSqliteSource::ReadChanges", utf8_path(database), "not a database"};
    fault.wait_line = {"CUserProfileSqliteSource::WaitForChange", utf8_path(database), "not a database"};
    check_a_failing_store_fails_read_and_wait_and_counts_nothing(fault);
}

TEST_F(SqliteSourceTest, AWaitOnAFileInAMissingFolderFails)
{
    // SQLite creates a missing database file but not a missing folder. The station is still
    // usable, and the failure shows only when it waits or reads.
    Station station(new_instance_on(folder / "missing" / "profiles.db"));
    ASSERT_TRUE(station.usable());
    // Drops what was traced during setup, so that the failure found below comes from the wait.
    trace->clear();
    EXPECT_EQ(station.wait(u"plant1", 0, 100), RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::WaitForChange", "missing"}));
    EXPECT_EQ(station.read_changes(u"plant1").result, RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::ReadChanges", "missing"}));
}

TEST_F(SqliteSourceTest, RevisionRecordsArePrunedSoTheFileDoesNotGrow)
{
    check_revision_records_are_pruned();
}

// What the second release added to the tables of the first (kFirstReleaseTables, with rowids):
// the view (its text shortened: the migration only replaces it); and a file's rows.
constexpr const char* kVersionTwoViewAndRows = R"sql(
CREATE VIEW profiles(context, user, key, value) AS SELECT c.name, u.user_name, k.key_name, v.value_text
  FROM contexts c JOIN users u ON u.context_id = c.id
  LEFT JOIN user_keys k ON k.context_id = u.context_id AND k.user_name = u.user_name
  LEFT JOIN key_values v ON v.context_id = k.context_id AND v.user_name = k.user_name AND v.key_name = k.key_name;
INSERT INTO contexts VALUES(1, x'70006c0061006e0074003100', x'50006c0061006e0074003100');
INSERT INTO users VALUES(1, x'61006c00690063006500'), (1, x'62006f006200');
INSERT INTO user_keys VALUES(1, x'61006c00690063006500', x'63006f006c006f007200'), (1, x'62006f006200', x'6b00');
INSERT INTO key_values VALUES(1, x'61006c00690063006500', x'63006f006c006f007200', x'62006c0075006500');
PRAGMA user_version = 2;
)sql";

TEST_F(SqliteSourceTest, AFileOfVersionTwoIsMigratedToRevisionsWithItsProfilesKept)
{
    ASSERT_TRUE(StoredFile(database).execute((std::string(kFirstReleaseTables) + kVersionTwoViewAndRows).c_str()));
    check_a_store_of_version_two_is_migrated([&] {
        StoredFile file(database);
        EXPECT_EQ(file.user_version(), sqlite_source::kSchemaVersion);
        // The one context of the old file starts with both new columns at 0.
        EXPECT_EQ(file.rows("SELECT revision, pruned_through FROM contexts"), (std::vector<StoredFile::Row>{{"0", "0"}}));
        // The profile tables are rebuilt without rowids; the contexts keep theirs (their ids).
        EXPECT_EQ(file.rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE '%WITHOUT ROWID' "
                            "ORDER BY name"),
                  (std::vector<StoredFile::Row>{{"key_values"}, {"revision_users"}, {"revisions"}, {"user_keys"},
                                                {"users"}}));
        EXPECT_EQ(file.rows("PRAGMA foreign_key_check"), std::vector<StoredFile::Row>{});
        // The second user's key has no row in key_values; the view's LEFT JOIN still lists it,
        // with a null value.
        EXPECT_EQ(file.rows("SELECT user, key, value FROM profiles ORDER BY user"),
                  (std::vector<StoredFile::Row>{{"alice", "color", "blue"}, {"bob", "k", std::nullopt}}));
    });
    // A fatal failure in the helper or its callback returns only from there, so the test has to
    // stop itself here.
    if (HasFatalFailure()) return;
    EXPECT_EQ(StoredFile(database).user_version(), sqlite_source::kSchemaVersion);
}

}  // namespace
}  // namespace sqlite_test
