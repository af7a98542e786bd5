#include "plugins/sqlite/schema.h"

#include <string>

#include "plugins/sqlite/database.h"

namespace sqlite_source {
namespace {

// Step N takes a file from version N to N + 1 and ends by writing its new version.
// Names and values are BLOBs of 16-bit units; the keys make every insert idempotent. Users and
// keys have rows of their own, so that a user without keys and a key without values persist.
const char* const kSteps[kSchemaVersion] = {
    R"sql(
CREATE TABLE contexts(
  id INTEGER PRIMARY KEY,
  folded_name BLOB NOT NULL UNIQUE,
  name BLOB NOT NULL);
CREATE TABLE users(
  context_id INTEGER NOT NULL REFERENCES contexts(id),
  user_name BLOB NOT NULL,
  PRIMARY KEY(context_id, user_name));
CREATE TABLE user_keys(
  context_id INTEGER NOT NULL,
  user_name BLOB NOT NULL,
  key_name BLOB NOT NULL,
  PRIMARY KEY(context_id, user_name, key_name),
  FOREIGN KEY(context_id, user_name) REFERENCES users(context_id, user_name));
CREATE TABLE key_values(
  context_id INTEGER NOT NULL,
  user_name BLOB NOT NULL,
  key_name BLOB NOT NULL,
  value_text BLOB NOT NULL,
  PRIMARY KEY(context_id, user_name, key_name, value_text),
  FOREIGN KEY(context_id, user_name, key_name) REFERENCES user_keys(context_id, user_name, key_name));
PRAGMA user_version = 1;
)sql",
};

int read_integer(Database& database, const char* sql)
{
    Statement statement(database, sql);
    Query query(statement);
    return query.next() ? static_cast<int>(query.integer(0)) : 0;
}

int file_version(Database& database)
{
    return read_integer(database, "PRAGMA user_version");
}

[[noreturn]] void refuse_version(int version)
{
    const char* relation = version > kSchemaVersion ? "newer" : "older";
    throw DatabaseError("database schema version " + std::to_string(version) + " is " + relation +
                        " than this plug-in's");
}

}  // namespace

void bring_schema_up_to_date(Database& database)
{
    for (;;) {
        const int version = file_version(database);
        if (version == kSchemaVersion) return;
        if (version > kSchemaVersion || version < 0) refuse_version(version);

        Transaction step(database, Transaction::Kind::write);
        // Another host may have taken this very step since the version was read.
        if (file_version(database) != version) continue;
        if (version == 0 && read_integer(database, "SELECT count(*) FROM sqlite_schema") != 0)
            throw DatabaseError("the file holds tables but no schema version: it is not a profile database");
        database.execute(kSteps[version]);
        step.commit();
    }
}

void check_schema_version(Database& database)
{
    const int version = file_version(database);
    if (version != kSchemaVersion) refuse_version(version);
}

}  // namespace sqlite_source
