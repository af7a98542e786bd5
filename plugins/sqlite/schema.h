// The database's schema: its version (PRAGMA user_version) and the steps that bring a file of
// an older version forward. A file is migrated, never rebuilt.
#ifndef USERPROFILE_SQLITE_SCHEMA_H
#define USERPROFILE_SQLITE_SCHEMA_H

namespace sqlite_source {

class Database;

inline constexpr int kSchemaVersion = 7;

// Takes every step from the file's version up to kSchemaVersion, each in a transaction of its
// own; refuses (DatabaseError) a newer version and a file at version 0 that holds tables.
void bring_schema_up_to_date(Database& database);

// Inside an operation's transaction: refuses a file whose version is not kSchemaVersion (a
// newer plug-in may have migrated it since it was opened).
void check_schema_version(Database& database);

}  // namespace sqlite_source

#endif  // USERPROFILE_SQLITE_SCHEMA_H
