/*
 * Sets up a database file of its own for a test and reads or edits that file through a second
 * SQLite connection, apart from the hosts under test. SetUp makes a fresh folder and directs hosts
 * to the file in it; TearDown ends the checks, restores the variables and then deletes the folder.
 * In between, the stored_ and add_stored_ methods open a StoredFile just for one call, so their
 * connection is closed again before the test goes on. Names and values travel as blobs of 16-bit
 * units, which blob_text and bind_text convert from and to strings.
 */
#include "plugins/sqlite/tests/sqlite_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "platform/platform.h"
#include "plugins/common/tests/source_contract.h"
#include "userprofile/data_sources.h"

namespace sqlite_test {

const SourcePlugin kSqlitePlugin{"userprofile_sqlite", &CLSID_UserProfileSqliteSource, USERPROFILE_SQLITE_CLSID_TEXT,
                                 "Core/UserProfileSqlite"};

const char* const kFirstReleaseTables = R"sql(
CREATE TABLE contexts(id INTEGER PRIMARY KEY, folded_name BLOB NOT NULL UNIQUE, name BLOB NOT NULL);
CREATE TABLE users(context_id INTEGER NOT NULL REFERENCES contexts(id), user_name BLOB NOT NULL,
  PRIMARY KEY(context_id, user_name));
CREATE TABLE user_keys(context_id INTEGER NOT NULL, user_name BLOB NOT NULL, key_name BLOB NOT NULL,
  PRIMARY KEY(context_id, user_name, key_name),
  FOREIGN KEY(context_id, user_name) REFERENCES users(context_id, user_name));
CREATE TABLE key_values(context_id INTEGER NOT NULL, user_name BLOB NOT NULL, key_name BLOB NOT NULL,
  value_text BLOB NOT NULL, PRIMARY KEY(context_id, user_name, key_name, value_text),
  FOREIGN KEY(context_id, user_name, key_name) REFERENCES user_keys(context_id, user_name, key_name));
)sql";

namespace {

using support::Str;

// The length is halved, so a trailing odd byte is dropped: 5 bytes give 2 units. SQLite returns a
// null pointer for a zero-length blob, hence no copy below 2 bytes. The units are copied in the
// machine's own byte order.
std::u16string blob_text(sqlite3_stmt* statement, int column)
{
    const void* data = sqlite3_column_blob(statement, column);
    const int bytes = sqlite3_column_bytes(statement, column);
    std::u16string out(static_cast<std::size_t>(bytes) / 2, u'\0');
    if (bytes >= 2) std::memcpy(out.data(), data, out.size() * 2);
    return out;
}

// The null destructor is SQLITE_STATIC: SQLite keeps the pointer and makes no copy, so `text` must
// stay alive and unchanged until the statement has been stepped. Empty text is bound as a blob of
// length zero, which stays distinct from NULL and so can match or fill a NOT NULL column.
void bind_text(sqlite3_stmt* statement, int index, const std::u16string& text)
{
    if (text.empty())
        (void)sqlite3_bind_zeroblob(statement, index, 0);
    else
        (void)sqlite3_bind_blob(statement, index, text.data(), static_cast<int>(text.size() * 2),
                                  static_cast<sqlite3_destructor_type>(nullptr));
}

}  // namespace

// sqlite3_open_v2 expects UTF-8 on every platform, which path::string() does not promise. The
// bytes are copied one by one because u8string yields char8_t, not char.
std::string utf8_path(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

StoredFile::StoredFile(const std::filesystem::path& file)
{
    const std::string name = utf8_path(file);
    // A failed open normally still leaves a handle, from which the message is read and which the
    // destructor closes.
    if (sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        ADD_FAILURE() << "the test cannot open " << name << ": " << sqlite3_errmsg(db_);
    (void)sqlite3_busy_timeout(db_, 2000);
}

// sqlite3_close refuses a connection that still has statements open, so each method finalizes its
// own before it returns.
StoredFile::~StoredFile()
{
    (void)sqlite3_close(db_);
}

bool StoredFile::execute(const char* sql)
{
    // Runs several statements separated by semicolons and stops at the first that fails. Those
    // before it stay in effect unless the SQL opened a transaction itself.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return false;
}

int StoredFile::user_version()
{
    sqlite3_stmt* statement = nullptr;
    // Stays -1 when the version cannot be read, which differs from the 0 of a new file.
    int version = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        version = sqlite3_column_int(statement, 0);
    (void)sqlite3_finalize(statement);
    return version;
}

std::vector<std::u16string> StoredFile::context_names()
{
    std::vector<std::u16string> names;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name FROM contexts ORDER BY id", -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db_);
        return names;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) names.push_back(blob_text(statement, 0));
    (void)sqlite3_finalize(statement);
    return names;
}

std::optional<Users> StoredFile::context(const std::u16string& folded)
{
    // Runs one query with the context's id as ?1 and hands `row` the statement at each result row;
    // the callback must read its columns before the next step.
    auto each_row = [&](const char* sql, sqlite3_int64 context, auto&& row) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return;
        }
        (void)sqlite3_bind_int64(statement, 1, context);
        while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
        (void)sqlite3_finalize(statement);
    };

    sqlite3_stmt* find = nullptr;
    std::optional<sqlite3_int64> id;
    if (sqlite3_prepare_v2(db_, "SELECT id FROM contexts WHERE folded_name = ?1", -1, &find, nullptr) == SQLITE_OK) {
        bind_text(find, 1, folded);
        if (sqlite3_step(find) == SQLITE_ROW) id = sqlite3_column_int64(find, 0);
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db_);
    }
    (void)sqlite3_finalize(find);
    // Nothing means no such context; a context stored without users gives an empty map instead.
    if (!id) return std::nullopt;

    // The three passes go from users to keys to values. try_emplace keeps users without keys and
    // keys without values as empty entries, while operator[] creates a missing parent, so a lone
    // key_values row still appears under its user and key.
    Users users;
    each_row("SELECT user_name FROM users WHERE context_id = ?1", *id,
             [&](sqlite3_stmt* s) { users.try_emplace(blob_text(s, 0)); });
    each_row("SELECT user_name, key_name FROM user_keys WHERE context_id = ?1", *id,
             [&](sqlite3_stmt* s) { users[blob_text(s, 0)].try_emplace(blob_text(s, 1)); });
    each_row("SELECT user_name, key_name, value_text FROM key_values WHERE context_id = ?1", *id,
             [&](sqlite3_stmt* s) { users[blob_text(s, 0)][blob_text(s, 1)].insert(blob_text(s, 2)); });
    return users;
}

std::vector<StoredFile::Row> StoredFile::rows(const char* sql)
{
    std::vector<Row> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return out;
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        Row row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            // The type is asked before sqlite3_column_text, since a conversion may leave it
            // undefined. An empty text thus stays an empty string, and only NULL becomes nothing.
            if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
                row.emplace_back();
                continue;
            }
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            // The length is taken after the conversion to text, so it counts UTF-8 bytes, and a
            // NUL inside the text does not cut it short.
            row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        }
        out.push_back(std::move(row));
    }
    // The loop ends on any result but a row, so an error midway is told apart from the end here;
    // rows read until then are still returned.
    if (step != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    (void)sqlite3_finalize(statement);
    return out;
}

bool StoredFile::add_user_row(const std::u16string& folded, const std::u16string& user)
{
    sqlite3_stmt* statement = nullptr;
    const char* sql = "INSERT INTO users(context_id, user_name) SELECT id, ?2 FROM contexts WHERE folded_name = ?1";
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db_);
        return false;
    }
    bind_text(statement, 1, folded);
    bind_text(statement, 2, user);
    // With an unknown context the SELECT yields no row and the INSERT still ends in SQLITE_DONE,
    // so the change count must be 1 as well.
    const bool added = sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(db_) == 1;
    (void)sqlite3_finalize(statement);
    return added;
}

void SqliteSourceTest::SetUp()
{
    (void)support::component_module();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // A slash in a generated test name would otherwise split the folder name into nested folders.
    for (char& c : name)
        if (c == '/') c = '-';
    std::ostringstream unique;
    // The random suffix keeps runs of the same test, at once or after an aborted one, from sharing
    // a folder.
    unique << std::hex << std::random_device{}();
    folder = std::filesystem::temp_directory_path() / ("userprofile-sqlite-" + name + "-" + unique.str());
    std::filesystem::create_directories(folder);
    database = folder / "profiles.db";

    set_variable("CF_USERPROFILE_SQLITE_BUSY_MS", std::nullopt);
    set_variable("CF_USERPROFILE_SQLITE_STATEMENT_MS", std::nullopt);
    use_database(database);
    start_checks();
}

void SqliteSourceTest::TearDown()
{
    // Comes before the removal below, so the checks end while the database file still exists.
    finish_checks();
    restore_variables();

    // Modes that a test took away come back first, so that everything can be removed.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(folder, ignored);
}

void SqliteSourceTest::use_database(const std::filesystem::path& file)
{
    use_creation_string(utf8_path(file));
}

void SqliteSourceTest::use_default_database()
{
    use_creation_string(std::nullopt);
}

cf::com_ptr<IUserProfileDatasource> SqliteSourceTest::new_instance()
{
    return new_instance_on(database);
}

cf::com_ptr<IUserProfileDatasource> SqliteSourceTest::new_instance_on(const std::filesystem::path& file)
{
    // Passes the path as UTF-16 straight to the instance, without touching the creation string
    // that hosts use.
    return instance_with(file.u16string());
}

std::optional<Users> SqliteSourceTest::stored_context(const std::u16string& folded)
{
    return StoredFile(database).context(folded);
}

std::vector<std::u16string> SqliteSourceTest::stored_context_names()
{
    return StoredFile(database).context_names();
}

::testing::AssertionResult SqliteSourceTest::add_stored_user(const std::u16string& folded, const std::u16string& user)
{
    if (StoredFile(database).add_user_row(folded, user)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no user row added";
}

std::vector<std::string> SqliteSourceTest::stored_revision_records()
{
    StoredFile file(database);
    std::vector<std::string> records;
    // Gives one record for each context, then one for each of the two aggregate queries, which
    // return a row even on empty tables: with no revisions the second reads "NULL NULL 0".
    for (const char* sql : {"SELECT revision, pruned_through FROM contexts",
                            "SELECT min(revision), max(revision), count(*) FROM revisions",
                            "SELECT count(*) FROM revision_users"})
        for (const StoredFile::Row& row : file.rows(sql)) {
            std::string joined;
            for (std::size_t i = 0; i < row.size(); ++i) joined += (i == 0 ? "" : " ") + row[i].value_or("NULL");
            records.push_back(joined);
        }
    return records;
}

std::vector<ViewRow> SqliteSourceTest::view_rows()
{
    // Without ORDER BY the order is SQLite's choice, so callers should not rely on it.
    return StoredFile(database).rows("SELECT context, user, key, value FROM profiles");
}

::testing::AssertionResult SqliteSourceTest::add_stored_broken_units()
{
    // Needs a context with id 1. The user is six bytes, three units with a zero unit in the
    // middle; the key is three bytes, one unit and an odd byte. The parent rows go in first, as
    // the foreign keys would demand where enforced.
    if (StoredFile(database).execute("INSERT INTO users VALUES(1, x'610000006200');"
                                     "INSERT INTO user_keys VALUES(1, x'610000006200', x'6b0079');"
                                     "INSERT INTO key_values VALUES(1, x'610000006200', x'6b0079', x'');"))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the rows were not added";
}

}  // namespace sqlite_test
