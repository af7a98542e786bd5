/*
 * Gives each test a database of its own on the server that CF_TEST_POSTGRES_URI names, and the
 * means to look into it from outside the plug-in. SetUp makes the database, splits the password
 * off into PGPASSWORD and sets the creation string the test's hosts use; TearDown puts the
 * environment back and drops the database. In between, the stored and view methods open a
 * connection of their own for each call, so they see only what the plug-in has committed. Stopping
 * and starting the server works through a request folder on Windows and through a command
 * elsewhere.
 */
#include "plugins/postgres/tests/postgres_fixture.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "plugins/common/tests/source_contract.h"
#include "userprofile/data_sources.h"

namespace postgres_test {

const SourcePlugin kPostgresPlugin{"userprofile_postgres", &CLSID_UserProfilePostgresSource,
                                   USERPROFILE_POSTGRES_CLSID_TEXT, "Core/UserProfilePostgres"};

// The keys are 32-byte hashes the server generates, so a name too long for an index entry can
// still be unique. An insert gives only the plain bytes, and the foreign keys set the order:
// context, user, key, value.
const char* const kFirstReleaseTables = R"sql(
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
)sql";

// Each row is put into one text by the server: columns apart by 0x1F, NULL as 0x1E.
std::vector<ViewRow> view_rows_of(StoredServer& server, const std::string& where)
{
    // concat_ws leaves out NULL arguments, so without the coalesce calls a row whose key and value
    // are NULL would come back as two columns instead of four.
    const auto joined = server.query(
        "SELECT concat_ws(E'\\x1f', coalesce(context, E'\\x1e'), coalesce(\"user\", E'\\x1e'), "
        "coalesce(key, E'\\x1e'), coalesce(value, E'\\x1e')) FROM userprofile.profiles " + where);
    std::vector<ViewRow> rows;
    // A failed query is reported here as well as returned as no rows, so a test that expects no
    // rows cannot pass by it.
    if (!joined) {
        ADD_FAILURE() << server.error();
        return rows;
    }
    for (const std::string& line : *joined) {
        ViewRow row;
        std::size_t start = 0;
        // The column is pushed before the end is tested, so an empty last column is kept: a line
        // ending in 0x1F gives an empty text there, while one ending in 0x1F 0x1E gives a null.
        for (;;) {
            const std::size_t end = line.find('\x1f', start);
            const std::string column = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            row.push_back(column == "\x1e" ? std::nullopt : std::optional<std::string>(column));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        rows.push_back(std::move(row));
    }
    // The query asks for no order, so the server may answer in any; sorted, a null comes before
    // every text.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void PostgresSourceTest::SetUp()
{
    const char* uri = std::getenv("CF_TEST_POSTGRES_URI");
    if (uri == nullptr || *uri == '\0')
        GTEST_SKIP() << "no test server: run through plugins/postgres/tests/with_server.sh";
    server_uri_ = uri;
    (void)support::component_module();

    // Lower-case letters, digits and an underscore only, so the name needs no quotes in SQL, and
    // tests can build role names from it.
    std::ostringstream unique;
    unique << "cfup_" << std::hex << std::random_device{}() << std::random_device{}();
    database = unique.str();
    {
        StoredServer admin(server_uri_);
        ASSERT_TRUE(admin.connected()) << admin.error();
        ASSERT_TRUE(admin.execute("CREATE DATABASE " + database)) << admin.error();
    }
    // GoogleTest calls TearDown even after a skipped or failed SetUp; this keeps it from dropping
    // a database that was not made.
    made_database_ = true;

    // As a site keeps it: the password in the environment, not in the creation string.
    password = keyword_of(server_uri_, "password");
    connection_with_password = with_database(server_uri_, database);
    connection = with_keyword(connection_with_password, "password", "");
    // libpq takes whatever a connection string leaves out from these variables, so values left
    // over from the caller's shell could lead a test to another server or password. PGPASSWORD is
    // set only after the loop, which clears it too.
    for (const char* variable : {"PGPASSWORD", "PGPASSFILE", "PGHOST", "PGPORT", "PGDATABASE", "PGUSER"})
        set_variable(variable, std::nullopt);
    set_variable("PGPASSWORD", password);
    use_creation_string(connection);

    start_checks();
}

void PostgresSourceTest::TearDown()
{
    finish_checks();
    restore_variables();
    for (const auto& file : files_) std::remove(file.c_str());
    if (made_database_) {
        // Connects by the server's URI, since a database cannot be dropped over a connection to
        // itself. A test that stopped the server must have started it again by now, or the drop
        // fails the test.
        StoredServer admin(server_uri_);
        // FORCE ends connections that are still open to the database; without it one of them would
        // make the drop fail.
        EXPECT_TRUE(admin.execute("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)")) << admin.error();
    }
}

std::string PostgresSourceTest::server_gone_reason() const
{
    const std::string host = keyword_of(connection, "host");
    // libpq takes a host that begins with a slash as the folder of a Unix socket, whose file goes
    // away with the server; any other host is reached over TCP.
    return !host.empty() && host[0] == '/' ? "No such file or directory" : "Connection refused";
}

cf::com_ptr<IUserProfileDatasource> PostgresSourceTest::new_instance()
{
    // Each byte becomes one 16-bit unit, which holds for a connection string in ASCII.
    return instance_with(std::u16string(connection.begin(), connection.end()));
}

std::string PostgresSourceTest::password_file(const std::string& line)
{
    // The number of files made so far is part of the name, so a second call in the same test does
    // not overwrite the first file. The name is recorded before the file is opened, so TearDown
    // removes it whatever happens here.
    const std::string file = support::bin_dir() + "/pgpass-" + database + "-" + std::to_string(files_.size());
    files_.push_back(file);
    std::FILE* out = std::fopen(file.c_str(), "w");
    EXPECT_NE(out, nullptr) << file;
    if (out == nullptr) return file;
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
    // Outside Windows, libpq ignores a password file that the group or others can read.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return file;
}

#ifdef _WIN32
// A Windows program cannot run the Linux server's control program and wait for it, so
// with_server.sh --tcp serves requests through a folder: the test writes NAME.request with the
// action, the script answers with NAME.done holding the control program's exit status.
bool PostgresSourceTest::server(const char* action)
{
    const char* folder = std::getenv("CF_TEST_POSTGRES_SERVER_REQUESTS");
    if (folder == nullptr || *folder == '\0') {
        ADD_FAILURE() << "CF_TEST_POSTGRES_SERVER_REQUESTS is not set (run through with_server.sh --tcp)";
        return false;
    }
    // Counts across all tests of the process, so a request never meets the answer to an earlier
    // one.
    static int serial = 0;
    const std::filesystem::path base = std::filesystem::path(folder) / (database + "-" + std::to_string(serial++));
    const std::filesystem::path request = base.string() + ".request", taken = base.string() + ".tmp",
                                done = base.string() + ".done";
    {
        // The block ends before the rename so that the text is flushed and the file closed by
        // then.
        std::ofstream out(taken, std::ios::binary);
        out << action << "\n";
    }
    // Written whole under another name first, so that the script never reads half a request.
    std::filesystem::rename(taken, request);
    // After two minutes without an answer the wait ends; the file is then missing, the read below
    // fails and status is -1.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(done, std::ios::binary);
    int status = -1;
    // A read that finds no number stores 0, which would pass for success, so -1 is put back.
    if (!(in >> status)) status = -1;
    // Windows does not remove a file that is still open in the usual way, so the stream is closed
    // first.
    in.close();
    std::error_code ignored;
    std::filesystem::remove(done, ignored);
    EXPECT_EQ(status, 0) << "server " << action << " through " << folder;
    return status == 0;
}
#else
bool PostgresSourceTest::server(const char* action)
{
    const char* program = std::getenv("CF_TEST_POSTGRES_SERVER");
    if (program == nullptr || *program == '\0') {
        ADD_FAILURE() << "CF_TEST_POSTGRES_SERVER is not set";
        return false;
    }
    // The quotes keep a program path with spaces one word for the shell.
    const std::string command = std::string("'") + program + "' " + action;
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}
#endif

::testing::AssertionResult PostgresSourceTest::nowhere_in_trace(const std::string& secret) const
{
    // The failure names only the line's category, so that the secret does not end up in the test's
    // output either.
    for (const auto& line : trace->lines())
        if (line.message.find(secret) != std::string::npos)
            return ::testing::AssertionFailure() << "a trace line of " << line.category << " holds the secret";
    return ::testing::AssertionSuccess();
}

std::optional<Users> PostgresSourceTest::stored_context(const std::u16string& folded)
{
    return stored().context(folded);
}

std::vector<std::u16string> PostgresSourceTest::stored_context_names()
{
    return stored().context_names();
}

::testing::AssertionResult PostgresSourceTest::add_stored_user(const std::u16string& folded, const std::u16string& user)
{
    StoredServer server = stored();
    if (server.add_user_row(folded, user)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << server.error();
}

std::vector<std::string> PostgresSourceTest::stored_revision_records()
{
    StoredServer server = stored();
    std::vector<std::string> records;
    // One text for each context, then one for each of the two other tables: a context at revision
    // 5 pruned through 2 gives "5 2".
    for (const char* sql : {"SELECT revision || ' ' || pruned_through FROM userprofile.contexts",
                            "SELECT min(revision) || ' ' || max(revision) || ' ' || count(*) FROM userprofile.revisions",
                            "SELECT count(*)::text FROM userprofile.revision_users"}) {
        const auto rows = server.query(sql);
        if (!rows) ADD_FAILURE() << server.error();
        if (rows) records.insert(records.end(), rows->begin(), rows->end());
    }
    return records;
}

std::vector<ViewRow> PostgresSourceTest::view_rows()
{
    StoredServer server = stored();
    return view_rows_of(server);
}

::testing::AssertionResult PostgresSourceTest::add_stored_broken_units()
{
    // The user name holds a zero unit, which a PostgreSQL text cannot contain, and the key has
    // three bytes, so its last unit is only half there. Every context gets these rows, parents
    // first for the foreign keys.
    StoredServer server = stored();
    if (server.execute(
            "INSERT INTO userprofile.users(context_id, user_name) SELECT id, '\\x610000006200' FROM userprofile.contexts;"
            "INSERT INTO userprofile.user_keys(context_id, user_name, key_name) "
            "  SELECT id, '\\x610000006200', '\\x6b0079' FROM userprofile.contexts;"
            "INSERT INTO userprofile.key_values(context_id, user_name, key_name, value_text) "
            "  SELECT id, '\\x610000006200', '\\x6b0079', '\\x' FROM userprofile.contexts"))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << server.error();
}

}  // namespace postgres_test
