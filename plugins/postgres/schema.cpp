#include "plugins/postgres/schema.h"

#include <optional>
#include <string>

#include "plugins/postgres/connection.h"

namespace postgres_source {
namespace {

// Step N takes the tables from version N to N + 1 and ends by writing the new version.
// Names and values are bytea of 16-bit units. A name or value may be far longer than an index
// entry can be, so rows are told apart by the SHA-256 of each text; users and keys have rows of
// their own, so that a user without keys and a key without values persist.
const char* const kSteps[kSchemaVersion] = {
    R"sql(
CREATE SCHEMA IF NOT EXISTS userprofile;
CREATE TABLE userprofile.schema_version(version integer NOT NULL);
CREATE TABLE userprofile.contexts(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  folded_name bytea NOT NULL,
  name bytea NOT NULL,
  folded_hash bytea GENERATED ALWAYS AS (sha256(folded_name)) STORED UNIQUE);
CREATE TABLE userprofile.users(
  context_id bigint NOT NULL REFERENCES userprofile.contexts(id),
  user_name bytea NOT NULL,
  user_hash bytea GENERATED ALWAYS AS (sha256(user_name)) STORED,
  PRIMARY KEY(context_id, user_hash));
CREATE TABLE userprofile.user_keys(
  context_id bigint NOT NULL,
  user_name bytea NOT NULL,
  key_name bytea NOT NULL,
  user_hash bytea GENERATED ALWAYS AS (sha256(user_name)) STORED,
  key_hash bytea GENERATED ALWAYS AS (sha256(key_name)) STORED,
  PRIMARY KEY(context_id, user_hash, key_hash),
  FOREIGN KEY(context_id, user_hash) REFERENCES userprofile.users(context_id, user_hash));
CREATE TABLE userprofile.key_values(
  context_id bigint NOT NULL,
  user_name bytea NOT NULL,
  key_name bytea NOT NULL,
  value_text bytea NOT NULL,
  user_hash bytea GENERATED ALWAYS AS (sha256(user_name)) STORED,
  key_hash bytea GENERATED ALWAYS AS (sha256(key_name)) STORED,
  value_hash bytea GENERATED ALWAYS AS (sha256(value_text)) STORED,
  PRIMARY KEY(context_id, user_hash, key_hash, value_hash),
  FOREIGN KEY(context_id, user_hash, key_hash) REFERENCES userprofile.user_keys(context_id, user_hash, key_hash));
INSERT INTO userprofile.schema_version(version) VALUES (1);
)sql",
};

// Any number: it only has to be the same for every station, and unlikely to be taken by
// another application of the same database.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7305841029436514155)";

// The stored version; 0 when there is no version table yet.
int stored_version(Connection& connection)
{
    const Rows exists = connection.run(
        "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = 'userprofile' AND tablename = 'schema_version'");
    if (exists.integer(0, 0) == 0) return 0;
    const Rows version = connection.run("SELECT max(version)::int8, count(*) FROM userprofile.schema_version");
    if (version.integer(0, 1) != 1 || version.null(0, 0))
        throw ServerError("userprofile.schema_version does not hold exactly one version", {}, false);
    return static_cast<int>(version.integer(0, 0));
}

[[noreturn]] void refuse_version(int version)
{
    const char* relation = version > kSchemaVersion ? "newer" : "older";
    throw ServerError("profile schema version " + std::to_string(version) + " is " + relation + " than this plug-in's",
                      {}, false);
}

}  // namespace

void bring_schema_up_to_date(Connection& connection)
{
    int version = stored_version(connection);
    if (version == kSchemaVersion) return;
    if (version > kSchemaVersion || version < 0) refuse_version(version);

    // Many stations may meet an empty database at once: one migrates, the others wait and
    // find the work done.
    Transaction migration(connection, "BEGIN ISOLATION LEVEL READ COMMITTED");
    (void)connection.run(kMigrationLock);
    version = stored_version(connection);
    if (version > kSchemaVersion || version < 0) refuse_version(version);
    if (version == 0) {
        const Rows tables =
            connection.run("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = 'userprofile'");
        if (tables.integer(0, 0) != 0)
            throw ServerError("the schema userprofile holds tables but no schema version: they are not profile tables",
                              {}, false);
    }
    for (; version < kSchemaVersion; ++version) connection.execute_script(kSteps[version]);
    migration.commit();
}

void check_schema_version(Connection& connection)
{
    const Rows version = connection.run("SELECT max(version)::int8 FROM userprofile.schema_version");
    const int found = version.null(0, 0) ? 0 : static_cast<int>(version.integer(0, 0));
    if (found != kSchemaVersion) refuse_version(found);
}

}  // namespace postgres_source
