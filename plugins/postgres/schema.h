// The profile tables in the schema "userprofile" of the site's database: their version (the one
// row of userprofile.schema_version) and the steps that bring an older version forward. The
// tables are migrated, never rebuilt.
#ifndef USERPROFILE_POSTGRES_SCHEMA_H
#define USERPROFILE_POSTGRES_SCHEMA_H

namespace postgres_source {

class Connection;

inline constexpr int kSchemaVersion = 7;

// Takes every step from the stored version up to kSchemaVersion in one transaction, under a
// lock that lets one station at a time do it; refuses (ServerError) a newer version and a
// schema "userprofile" that holds tables but no version. A role that may not create or migrate
// the schema is told that an administrator must set it up (setup_schema.sql).
void bring_schema_up_to_date(Connection& connection);

// Inside an operation's transaction: refuses a version other than kSchemaVersion (a newer
// plug-in may have migrated the tables since this connection was made).
void check_schema_version(Connection& connection);

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_SCHEMA_H
