// What the SQLite source's tests share: hosts (components) whose data source is the SQLite
// plug-in on a database file of the test's own, and a second connection of the test's own to look
// into that file.
#ifndef USERPROFILE_SQLITE_TESTS_FIXTURE_H
#define USERPROFILE_SQLITE_TESTS_FIXTURE_H

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugins/common/tests/source_test.h"

namespace sqlite_test {

using namespace source_test;

extern const SourcePlugin kSqlitePlugin;

std::string utf8_path(const std::filesystem::path& path);

// The profile tables as the first release made them (rowids, no view), for files of an older
// schema version that a test prepares.
extern const char* const kFirstReleaseTables;

// The test's own connection to a database file, to look at what the plug-in stored and to
// prepare files and locks; names and values are the BLOBs of 16-bit units the plug-in writes.
class StoredFile {
public:
    explicit StoredFile(const std::filesystem::path& file);
    ~StoredFile();
    StoredFile(const StoredFile&) = delete;
    StoredFile& operator=(const StoredFile&) = delete;

    // Runs fixed SQL; false (with SQLite's message recorded as a test failure) when it fails.
    bool execute(const char* sql);
    int user_version();
    // The stored names of all contexts, as last committed.
    std::vector<std::u16string> context_names();
    // The context stored under `folded`, or nothing.
    std::optional<Users> context(const std::u16string& folded);
    // Every row of a query as the sqlite3 shell shows it: each column's UTF-8 text, NULL as nothing.
    using Row = std::vector<std::optional<std::string>>;
    std::vector<Row> rows(const char* sql);
    // Adds a user row without keys to the context stored under `folded`; false when none was added.
    bool add_user_row(const std::u16string& folded, const std::u16string& user);

private:
    sqlite3* db_ = nullptr;
};

class SqliteSourceTest : public SourceTest {
protected:
    SqliteSourceTest() : SourceTest(kSqlitePlugin) {}
    void SetUp() override;
    void TearDown() override;

    // Hosts create their plug-in from CF_PLUGIN_USERPROFILESOURCE: the SQLite module with
    // `file` as the creation string, or with no creation string at all.
    void use_database(const std::filesystem::path& file);
    void use_default_database();

    cf::com_ptr<IUserProfileDatasource> new_instance() override;
    // A new instance on `file`, made through the module's entry point.
    cf::com_ptr<IUserProfileDatasource> new_instance_on(const std::filesystem::path& file);
    std::optional<Users> stored_context(const std::u16string& folded) override;
    std::vector<std::u16string> stored_context_names() override;
    ::testing::AssertionResult add_stored_user(const std::u16string& folded, const std::u16string& user) override;
    std::vector<std::string> stored_revision_records() override;
    std::vector<ViewRow> view_rows() override;
    ::testing::AssertionResult add_stored_broken_units() override;

    std::filesystem::path folder;    // the test's own, removed after it
    std::filesystem::path database;  // folder / "profiles.db", the hosts' file unless a test says otherwise
};

}  // namespace sqlite_test

#endif  // USERPROFILE_SQLITE_TESTS_FIXTURE_H
