#include "plugins/postgres/schema.h"

#include <optional>
#include <string>

#include "plugins/postgres/connection.h"

namespace postgres_source {
namespace {

// Step N takes the tables from version N to N + 1 and ends by writing the new version; each
// step is kept as it was released, so that tables of any version take the same road forward.
//
// Version 1: names and values are bytea of 16-bit units. A name or value may be far longer than an index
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
    // Version 2: the view userprofile.profiles(context, "user", key, value) shows the tables as
    // text (contexts under the name they were made with, users and keys folded), one row per
    // value, NULL for what a key without values or a user without keys lacks. readable_text
    // decodes the units: a surrogate pair as its character, NUL and lone surrogates (which text
    // cannot hold) as the six characters \uXXXX, a trailing odd byte as \xHH; in a database whose
    // encoding is not UTF-8 every unit beyond ASCII is escaped so.
    R"sql(
CREATE FUNCTION userprofile.readable_text(units bytea) RETURNS text
LANGUAGE plpgsql STABLE STRICT AS $body$
DECLARE
  utf8 constant boolean := current_setting('server_encoding') = 'UTF8';
  unit_count constant integer := length(units) / 2;
  at integer := 0;
  unit integer;
  low integer;
  pieces text[] := ARRAY[]::text[];
BEGIN
  WHILE at < unit_count LOOP
    unit := get_byte(units, 2 * at) + 256 * get_byte(units, 2 * at + 1);
    at := at + 1;
    IF utf8 AND unit BETWEEN 55296 AND 56319 AND at < unit_count THEN
      low := get_byte(units, 2 * at) + 256 * get_byte(units, 2 * at + 1);
      IF low BETWEEN 56320 AND 57343 THEN
        pieces := pieces || chr(65536 + (unit - 55296) * 1024 + (low - 56320));
        at := at + 1;
        CONTINUE;
      END IF;
    END IF;
    IF unit = 0 OR unit BETWEEN 55296 AND 57343 OR (unit > 127 AND NOT utf8) THEN
      pieces := pieces || ('\u' || lpad(upper(to_hex(unit)), 4, '0'));
    ELSE
      pieces := pieces || chr(unit);
    END IF;
  END LOOP;
  IF length(units) % 2 = 1 THEN
    pieces := pieces || ('\x' || lpad(upper(to_hex(get_byte(units, length(units) - 1))), 2, '0'));
  END IF;
  RETURN array_to_string(pieces, '');
END
$body$;
CREATE VIEW userprofile.profiles(context, "user", key, value) AS
SELECT userprofile.readable_text(c.name), userprofile.readable_text(u.user_name),
       userprofile.readable_text(k.key_name), userprofile.readable_text(v.value_text)
FROM userprofile.contexts c
JOIN userprofile.users u ON u.context_id = c.id
LEFT JOIN userprofile.user_keys k ON k.context_id = u.context_id AND k.user_hash = u.user_hash
LEFT JOIN userprofile.key_values v
  ON v.context_id = k.context_id AND v.user_hash = k.user_hash AND v.key_hash = k.key_hash;
UPDATE userprofile.schema_version SET version = 2;
)sql",
    // Version 3: revisions. Each context has a revision that every commit raises, and keeps the
    // records of its newest revisions: which instance (writer) made each, and which users it
    // touched, or `whole` when it touched too many to list. pruned_through is the newest
    // revision whose records are gone. Every commit also notifies the channel
    // userprofile_changes with "<context id> <revision>".
    R"sql(
ALTER TABLE userprofile.contexts ADD COLUMN revision bigint NOT NULL DEFAULT 0;
ALTER TABLE userprofile.contexts ADD COLUMN pruned_through bigint NOT NULL DEFAULT 0;
CREATE TABLE userprofile.revisions(
  context_id bigint NOT NULL REFERENCES userprofile.contexts(id),
  revision bigint NOT NULL,
  writer bytea NOT NULL,
  made_at timestamptz NOT NULL DEFAULT now(),
  whole boolean NOT NULL,
  PRIMARY KEY(context_id, revision));
CREATE TABLE userprofile.revision_users(
  context_id bigint NOT NULL,
  revision bigint NOT NULL,
  user_name bytea NOT NULL,
  user_hash bytea GENERATED ALWAYS AS (sha256(user_name)) STORED,
  PRIMARY KEY(context_id, revision, user_hash),
  FOREIGN KEY(context_id, revision) REFERENCES userprofile.revisions(context_id, revision));
UPDATE userprofile.schema_version SET version = 3;
)sql",
    // Version 4: whoever owns readable_text could make it do anything with the rights of the
    // one who reads the view, so it runs as the reader and finds only the system's functions,
    // never one that a schema earlier on the reader's search_path puts in their place.
    R"sql(
DO $step$
BEGIN
  -- Tables that a site changed by hand may lack it; they keep what they have.
  IF to_regprocedure('userprofile.readable_text(bytea)') IS NOT NULL THEN
    ALTER FUNCTION userprofile.readable_text(bytea) SECURITY INVOKER SET search_path = pg_catalog, pg_temp;
  END IF;
END
$step$;
UPDATE userprofile.schema_version SET version = 4;
)sql",
    // Version 5: readable_text in time proportional to the length. A stored value reaches it
    // compressed or out of line, and each get_byte of such an argument decoded it whole again;
    // it now decodes a copy of its own once.
    R"sql(
DO $step$
BEGIN
  IF to_regprocedure('userprofile.readable_text(bytea)') IS NOT NULL THEN
    CREATE OR REPLACE FUNCTION userprofile.readable_text(units bytea) RETURNS text
    LANGUAGE plpgsql STABLE STRICT SECURITY INVOKER SET search_path = pg_catalog, pg_temp AS $body$
    DECLARE
      utf8 constant boolean := current_setting('server_encoding') = 'UTF8';
      data constant bytea := units || '\x'::bytea;
      unit_count constant integer := length(data) / 2;
      at integer := 0;
      unit integer;
      low integer;
      pieces text[] := ARRAY[]::text[];
    BEGIN
      WHILE at < unit_count LOOP
        unit := get_byte(data, 2 * at) + 256 * get_byte(data, 2 * at + 1);
        at := at + 1;
        IF utf8 AND unit BETWEEN 55296 AND 56319 AND at < unit_count THEN
          low := get_byte(data, 2 * at) + 256 * get_byte(data, 2 * at + 1);
          IF low BETWEEN 56320 AND 57343 THEN
            pieces := pieces || chr(65536 + (unit - 55296) * 1024 + (low - 56320));
            at := at + 1;
            CONTINUE;
          END IF;
        END IF;
        IF unit = 0 OR unit BETWEEN 55296 AND 57343 OR (unit > 127 AND NOT utf8) THEN
          pieces := pieces || ('\u' || lpad(upper(to_hex(unit)), 4, '0'));
        ELSE
          pieces := pieces || chr(unit);
        END IF;
      END LOOP;
      IF length(data) % 2 = 1 THEN
        pieces := pieces || ('\x' || lpad(upper(to_hex(get_byte(data, length(data) - 1))), 2, '0'));
      END IF;
      RETURN array_to_string(pieces, '');
    END
    $body$;
  END IF;
END
$step$;
UPDATE userprofile.schema_version SET version = 5;
)sql",
    // Version 6: each revision also records which commit of its writer it is (the writer's own
    // count), so that a commit whose answer was lost can be looked up after the station
    // reconnects, and a station can tell that a revision it saw is still the same commit after
    // a failover or a restore. The record of the revision at pruned_through is kept from now on.
    R"sql(
ALTER TABLE userprofile.revisions ADD COLUMN sequence bigint NOT NULL DEFAULT 0;
UPDATE userprofile.schema_version SET version = 6;
)sql",
    // Version 7: each revision also records the name its station gave itself ("user@host
    // program"), so that a reader of the history can tell who committed; records made before it
    // have an empty name.
    R"sql(
ALTER TABLE userprofile.revisions ADD COLUMN writer_name bytea NOT NULL DEFAULT '\x';
UPDATE userprofile.schema_version SET version = 7;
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
    try {
        for (; version < kSchemaVersion; ++version) connection.execute_script(kSteps[version]);
    } catch (const ServerError& error) {
        // 42501: insufficient privilege, also "must be owner"; a station role set up with
        // only the rights it needs lands here when the schema is missing or older.
        if (error.sqlstate() != "42501") throw;
        throw ServerError("the profile schema is missing or older than version " + std::to_string(kSchemaVersion) +
                              " and this role may not create or migrate it: an administrator must set it up "
                              "(setup_schema.sql): " + error.what(),
                          error.sqlstate(), false);
    }
    migration.commit();
}

void check_schema_version(Connection& connection)
{
    const Rows version = connection.run("SELECT max(version)::int8 FROM userprofile.schema_version");
    const int found = version.null(0, 0) ? 0 : static_cast<int>(version.integer(0, 0));
    if (found != kSchemaVersion) refuse_version(found);
}

}  // namespace postgres_source
