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

TEST_F(SqliteSourceTest, AFileThatCannotBeReadFailsReadAndWaitAndCountsNothing)
{
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(a.usable() && b.usable());
    ASSERT_EQ(a.load(u"plant1"), RESULT_NO_DATA);
    ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"alice", u"k", u"v"}}), RESULT_OK);
    ASSERT_EQ(b.load(u"plant1"), RESULT_OK);
    ASSERT_EQ(a.commit(u"plant1", {{USERPROFILE_VALUE_ADDED, u"bob", u"k", u"v"}}), RESULT_OK);

    // Random bytes stand in the file's place, where the open connection reads them too.
    const std::string kept = contents_of(database);
    {
        std::mt19937 random(3);
        std::string bytes(kept.size(), '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        std::ofstream(database, std::ios::binary | std::ios::in) << bytes;
    }
    trace->clear();
    ChangesRead failed = b.read_changes(u"plant1", 1);
    EXPECT_EQ(failed.result, RESULT_FAIL);
    EXPECT_EQ(failed.revision, 1u) << "the revision stays where it was";
    EXPECT_TRUE(failed.users_empty && failed.removed_empty);
    EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::ReadChanges", utf8_path(database), "not a database"}));
    trace->clear();
    EXPECT_EQ(b.wait(u"plant1", 1, 2000), RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::WaitForChange", utf8_path(database), "not a database"}));

    // With the file back, the same commit is read and waited for: nothing was counted.
    std::ofstream(database, std::ios::binary | std::ios::in) << kept;
    const ChangesRead read = b.read_changes(u"plant1", 1);
    EXPECT_EQ(read.result, RESULT_OK);
    EXPECT_EQ(read.revision, 2u);
    EXPECT_TRUE(same_users({{u"bob", {{u"k", {u"v"}}}}}, read.users));
    EXPECT_EQ(b.wait(u"plant1", 1, 2000), RESULT_OK);
}

TEST_F(SqliteSourceTest, AWaitOnAFileInAMissingFolderFails)
{
    Station station(new_instance_on(folder / "missing" / "profiles.db"));
    ASSERT_TRUE(station.usable());
    trace->clear();
    EXPECT_EQ(station.wait(u"plant1", 0, 100), RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::WaitForChange", "missing"}));
    EXPECT_EQ(station.read_changes(u"plant1").result, RESULT_FAIL);
    EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::ReadChanges", "missing"}));
}

TEST_F(SqliteSourceTest, RevisionRecordsArePrunedSoTheFileDoesNotGrow)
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
    StoredFile file(database);
    EXPECT_EQ(file.rows("SELECT revision, pruned_through FROM contexts"),
              (std::vector<StoredFile::Row>{{"40", "35"}}));
    EXPECT_EQ(file.rows("SELECT min(revision), max(revision), count(*) FROM revisions"),
              (std::vector<StoredFile::Row>{{"36", "40", "5"}}));
    EXPECT_EQ(file.rows("SELECT count(*) FROM revision_users"), (std::vector<StoredFile::Row>{{"5"}}));
}

// The schema of the second release: the tables of the first with rowids, and the view (its
// text shortened: the migration only replaces it).
constexpr const char* kVersionTwoFile = R"sql(
CREATE TABLE contexts(id INTEGER PRIMARY KEY, folded_name BLOB NOT NULL UNIQUE, name BLOB NOT NULL);
CREATE TABLE users(context_id INTEGER NOT NULL REFERENCES contexts(id), user_name BLOB NOT NULL,
  PRIMARY KEY(context_id, user_name));
CREATE TABLE user_keys(context_id INTEGER NOT NULL, user_name BLOB NOT NULL, key_name BLOB NOT NULL,
  PRIMARY KEY(context_id, user_name, key_name),
  FOREIGN KEY(context_id, user_name) REFERENCES users(context_id, user_name));
CREATE TABLE key_values(context_id INTEGER NOT NULL, user_name BLOB NOT NULL, key_name BLOB NOT NULL,
  value_text BLOB NOT NULL, PRIMARY KEY(context_id, user_name, key_name, value_text),
  FOREIGN KEY(context_id, user_name, key_name) REFERENCES user_keys(context_id, user_name, key_name));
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
    ASSERT_TRUE(StoredFile(database).execute(kVersionTwoFile));
    const Users before{{u"alice", {{u"color", {u"blue"}}}}, {u"bob", {{u"k", {}}}}};
    Station a(new_instance());
    Station b(new_instance());
    ASSERT_TRUE(a.usable() && b.usable());
    Users loaded;
    ASSERT_EQ(a.load(u"Plant1", &loaded), RESULT_OK);
    EXPECT_TRUE(same_users(before, loaded));
    ASSERT_EQ(b.load(u"Plant1"), RESULT_OK);
    {
        StoredFile file(database);
        EXPECT_EQ(file.user_version(), sqlite_source::kSchemaVersion);
        EXPECT_EQ(file.rows("SELECT revision, pruned_through FROM contexts"), (std::vector<StoredFile::Row>{{"0", "0"}}));
        // The profile tables are rebuilt without rowids; the contexts keep theirs (their ids).
        EXPECT_EQ(file.rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE '%WITHOUT ROWID' "
                            "ORDER BY name"),
                  (std::vector<StoredFile::Row>{{"key_values"}, {"revision_users"}, {"revisions"}, {"user_keys"},
                                                {"users"}}));
        EXPECT_EQ(file.rows("PRAGMA foreign_key_check"), std::vector<StoredFile::Row>{});
        EXPECT_EQ(file.rows("SELECT user, key, value FROM profiles ORDER BY user"),
                  (std::vector<StoredFile::Row>{{"alice", "color", "blue"}, {"bob", "k", std::nullopt}}));
    }
    // The migrated context takes revisions from its first commit on.
    ASSERT_EQ(a.commit(u"Plant1", {{USERPROFILE_VALUE_REMOVED, u"alice", u"color", u"blue"},
                                   {USERPROFILE_KEY_DROPPED, u"alice", u"color"}}),
              RESULT_OK);
    const ChangesRead read = b.read_changes(u"Plant1");
    EXPECT_EQ(read.result, RESULT_OK) << describe(read);
    EXPECT_EQ(read.revision, 1u);
    EXPECT_TRUE(same_users({{u"alice", {}}}, read.users));
    EXPECT_EQ(b.wait(u"Plant1", 0, 1000), RESULT_OK);
    EXPECT_EQ(StoredFile(database).user_version(), sqlite_source::kSchemaVersion);
}

}  // namespace
}  // namespace sqlite_test
