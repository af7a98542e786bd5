#include "plugins/sqlite/schema.h"

#include <string>

#include "plugins/sqlite/database.h"

namespace sqlite_source {
namespace {

// Step N takes a file from version N to N + 1 and ends by writing its new version; each step
// is kept as it was released, so that a file of any version takes the same road forward.
//
// Version 1: names and values are BLOBs of 16-bit units; the keys make every insert
// idempotent. Users and keys have rows of their own, so that a user without keys and a key
// without values persist.
const char* const kVersion1 = R"sql(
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
)sql";

// The readable text of a BLOB of 16-bit units, in SQL that the sqlite3 shell runs without any
// function of ours: each unit (or surrogate pair) becomes a JSON escape, and json_extract turns
// them into UTF-8 text. NUL and lone surrogates show as the six characters \uXXXX, a trailing
// odd byte as \xHH; NULL stays NULL (a user without keys, a key without values). One row per
// unit, put together by group_concat, so that a long value costs time in proportion to its length.
std::string readable_by_unit(const std::string& column)
{
    // w is the hexadecimal form of the four bytes at b: "LLHHllhh", low byte first.
    const std::string pair = "(substr(w, 3, 2) BETWEEN 'D8' AND 'DB' AND substr(w, 7, 2) BETWEEN 'DC' AND 'DF')";
    const std::string lone = "(substr(w, 1, 4) = '0000' OR substr(w, 3, 2) BETWEEN 'D8' AND 'DF')";
    const std::string first = "substr(w, 3, 2) || substr(w, 1, 2)";
    const std::string second = "substr(w, 7, 2) || substr(w, 5, 2)";
    const std::string next = "b + CASE WHEN " + pair + " THEN 4 ELSE 2 END";
    return "(WITH RECURSIVE d(b, w, piece) AS (SELECT 1, hex(substr(" + column + ", 1, 4)), '' WHERE " + column +
           " IS NOT NULL UNION ALL SELECT " + next + ", hex(substr(" + column + ", " + next +
           ", 4)), CASE WHEN length(w) = 2 THEN '\\\\x' || w WHEN " + pair + " THEN '\\u' || " + first +
           " || '\\u' || " + second + " WHEN " + lone + " THEN '\\\\u' || " + first + " ELSE '\\u' || " + first +
           " END FROM d WHERE w <> '') SELECT json_extract('[\"' || group_concat(piece, '') || '\"]', '$[0]') "
           "FROM (SELECT piece FROM d ORDER BY b))";
}

// The escape of the unit at i of a piece's hexadecimal digits w: four a unit ("LLHH", low byte
// first), the unit before the piece first and the one after it last, so that a surrogate pair cut
// in two is seen from both sides (its high half shows the pair, its low half nothing).
std::string unit_escape()
{
    const std::string unit = "substr(w, 5 + 4 * i, 4)", high = "substr(w, 7 + 4 * i, 2)", low = "substr(w, 5 + 4 * i, 2)";
    const std::string high_before = "substr(w, 3 + 4 * i, 2)";
    const std::string high_after = "substr(w, 11 + 4 * i, 2)", low_after = "substr(w, 9 + 4 * i, 2)";
    const std::string special = "CASE WHEN length(" + unit + ") = 2 THEN '\\\\x' || " + unit + " WHEN " + high +
                                " BETWEEN 'D8' AND 'DB' AND " + high_after + " BETWEEN 'DC' AND 'DF' THEN '\\u' || " +
                                high + " || " + low + " || '\\u' || " + high_after + " || " + low_after + " WHEN " +
                                high + " BETWEEN 'DC' AND 'DF' AND " + high_before +
                                " BETWEEN 'D8' AND 'DB' THEN '' ELSE '\\\\u' || " + high + " || " + low + " END";
    return "CASE WHEN " + high + " BETWEEN 'D8' AND 'DF' OR " + unit + " = '0000' OR length(" + unit + ") = 2 THEN " +
           special + " ELSE '\\u' || " + high + " || " + low + " END";
}

// The same text in time proportional to the length. SQLite copies the whole of a column's value
// each time an expression reads it, so a recursion that reads a long value once per unit takes
// time in the square of its length. Here the value is read once, as hexadecimal, and halved
// until each piece holds at most 128 units; each piece w carries the unit before it ("0000"
// before the first) and the unit after it, so that a surrogate pair cut in two is seen from both
// sides: its high half shows the pair, its low half nothing. l is the length of the piece's own
// digits, four per unit ("LLHH", low byte first), two for a trailing odd byte.
std::string readable(const std::string& column)
{
    return "(WITH RECURSIVE c(k, l, w) AS (SELECT 0, length(h), '0000' || h FROM (SELECT hex(" + column +
           ") AS h) WHERE " + column + " IS NOT NULL "
           "UNION ALL SELECT k, l / 8 * 4, substr(w, 1, l / 8 * 4 + 8) FROM c WHERE l > 512 "
           "UNION ALL SELECT k + l / 8, l - l / 8 * 4, substr(w, 1 + l / 8 * 4, l - l / 8 * 4 + 8) FROM c WHERE l > 512), "
           "n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 127) SELECT CASE WHEN " + column +
           " IS NOT NULL THEN json_extract('[\"' || coalesce(group_concat(piece, ''), '') || '\"]', '$[0]') END "
           "FROM (SELECT " + unit_escape() + " AS piece FROM c, n WHERE l <= 512 AND 4 * i < l ORDER BY k, i))";
}

// The same text, with plain ASCII taken whole. The value is carried as a BLOB and halved until
// each piece holds at most 128 units, and a piece that is not all plain ASCII on down to 32
// units; p is the hexadecimal form of the unit before a piece, b its own l bytes and the unit
// after it, a whether it is all plain ASCII: each unit "LL00" with LL below 80 and not NUL. Such
// a piece is its bytes as text with a NUL after each character: SQL cannot drop a NUL from text,
// but json_quote writes each as the escape \u0000, which a replace can drop (any other
// character's escape is whole before it, so none is taken for one). Every other piece, of 32
// units at most, is read a unit at a time as `readable` reads it. A NUL unit spells "0000" in
// hexadecimal; so may two neighbours out of line, which only sends their piece the slower way.
std::string readable_ascii_whole(const std::string& column)
{
    // Whether the `length` bytes at the start of `bytes` are all plain ASCII, for a piece that
    // is halved no further for its size; NULL for a larger one.
    const auto ascii = [](const std::string& length, const std::string& bytes) {
        const std::string digits = "hex(substr(" + bytes + ", 1, " + length + "))";
        return "CASE WHEN " + length + " <= 256 THEN (" + length + " % 2 = 0 AND instr(" + digits + ", '0000') = 0 AND " +
               digits + " GLOB replace(printf('%.*c', " + length + " / 2, 'x'), 'x', '[0-7][0-9A-F]00')) END";
    };
    const std::string value = "CAST(" + column + " AS BLOB)";
    const std::string half = "(l / 4 * 2)";
    const std::string left = "substr(b, 1, " + half + " + 2)";
    const std::string right = "substr(b, " + half + " + 1, l - " + half + " + 2)";
    const std::string halved = "(l > 256 OR (l > 64 AND NOT a))";
    const std::string as_text = "replace(rtrim(substr(json_quote(CAST(substr(b, 1, l) AS TEXT)), 2), '\"'), '\\u0000', '')";
    return "(WITH RECURSIVE c(k, l, p, b, a) AS (SELECT 0, length(" + value + "), '0000', " + value + ", " +
           ascii("length(" + value + ")", value) + " WHERE " + column + " IS NOT NULL "
           "UNION ALL SELECT k, " + half + ", p, " + left + ", " + ascii(half, "b") + " FROM c WHERE " + halved + " "
           "UNION ALL SELECT k + " + half + " / 2, l - " + half + ", hex(substr(b, " + half + " - 1, 2)), " + right + ", " +
           ascii("(l - " + half + ")", right) + " FROM c WHERE " + halved + "), "
           "pieces AS MATERIALIZED (SELECT k, l, p, b, a FROM c WHERE NOT " + halved + "), "
           "mixed AS MATERIALIZED (SELECT k, l, p || hex(b) AS w FROM pieces WHERE NOT a), "
           "n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 31) SELECT CASE WHEN " + column +
           " IS NOT NULL THEN json_extract('[\"' || coalesce(group_concat(piece, ''), '') || '\"]', '$[0]') END "
           "FROM (SELECT k, 0 AS i, " + as_text + " AS piece FROM pieces WHERE a "
           "UNION ALL SELECT k, i, " + unit_escape() + " FROM mixed, n WHERE 4 * i < 2 * l ORDER BY k, i))";
}

// Version 2: the view profiles(context, user, key, value) shows the store as readable text
// (contexts under the name they were made with, users and keys folded), one row per value;
// a key without values and a user without keys show with NULL for what they lack. It decodes
// as it is read: for looking and querying by hand, not for the plug-in's own work.
std::string profiles_view(std::string (*readable)(const std::string&))
{
    return "CREATE VIEW profiles(context, user, key, value) AS WITH "
           "context_names AS MATERIALIZED (SELECT id, " + readable("name") + " AS text FROM contexts), "
           "user_names AS MATERIALIZED (SELECT context_id, user_name, " + readable("user_name") +
           " AS text FROM users) "
           "SELECT c.text, u.text, " + readable("k.key_name") + ", " + readable("v.value_text") +
           " FROM context_names c JOIN user_names u ON u.context_id = c.id "
           "LEFT JOIN user_keys k ON k.context_id = u.context_id AND k.user_name = u.user_name "
           "LEFT JOIN key_values v ON v.context_id = k.context_id AND v.user_name = k.user_name "
           "AND v.key_name = k.key_name;\n";
}

std::string version2()
{
    return profiles_view(readable_by_unit) + "PRAGMA user_version = 2;\n";
}

// Version 3: revisions. Each context has a revision that every commit raises, and keeps the
// records of its newest revisions: which instance (writer) made each, and which users it
// touched, or `whole` when it touched too many to list. `pruned_through` is the newest revision
// whose records are gone. The profile tables are rebuilt WITHOUT ROWID: their primary keys are
// the only way they are ever reached, so each row is stored once, in its key's order. The view
// is made again over the rebuilt tables.
std::string version3()
{
    return R"sql(
DROP VIEW profiles;
ALTER TABLE contexts ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE contexts ADD COLUMN pruned_through INTEGER NOT NULL DEFAULT 0;
CREATE TABLE users_3(
  context_id INTEGER NOT NULL REFERENCES contexts(id),
  user_name BLOB NOT NULL,
  PRIMARY KEY(context_id, user_name)) WITHOUT ROWID;
CREATE TABLE user_keys_3(
  context_id INTEGER NOT NULL,
  user_name BLOB NOT NULL,
  key_name BLOB NOT NULL,
  PRIMARY KEY(context_id, user_name, key_name),
  FOREIGN KEY(context_id, user_name) REFERENCES users(context_id, user_name)) WITHOUT ROWID;
CREATE TABLE key_values_3(
  context_id INTEGER NOT NULL,
  user_name BLOB NOT NULL,
  key_name BLOB NOT NULL,
  value_text BLOB NOT NULL,
  PRIMARY KEY(context_id, user_name, key_name, value_text),
  FOREIGN KEY(context_id, user_name, key_name) REFERENCES user_keys(context_id, user_name, key_name)) WITHOUT ROWID;
INSERT INTO users_3 SELECT context_id, user_name FROM users;
INSERT INTO user_keys_3 SELECT context_id, user_name, key_name FROM user_keys;
INSERT INTO key_values_3 SELECT context_id, user_name, key_name, value_text FROM key_values;
DROP TABLE key_values;
DROP TABLE user_keys;
DROP TABLE users;
ALTER TABLE users_3 RENAME TO users;
ALTER TABLE user_keys_3 RENAME TO user_keys;
ALTER TABLE key_values_3 RENAME TO key_values;
CREATE TABLE revisions(
  context_id INTEGER NOT NULL REFERENCES contexts(id),
  revision INTEGER NOT NULL,
  writer BLOB NOT NULL,
  made_at INTEGER NOT NULL,
  whole INTEGER NOT NULL,
  PRIMARY KEY(context_id, revision)) WITHOUT ROWID;
CREATE TABLE revision_users(
  context_id INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  user_name BLOB NOT NULL,
  PRIMARY KEY(context_id, revision, user_name),
  FOREIGN KEY(context_id, revision) REFERENCES revisions(context_id, revision)) WITHOUT ROWID;
)sql" + profiles_view(readable_by_unit) + "PRAGMA user_version = 3;\n";
}

// Version 4: the view decodes in time proportional to a value's length.
std::string version4()
{
    return "DROP VIEW profiles;\n" + profiles_view(readable) + "PRAGMA user_version = 4;\n";
}

// Version 5: each revision also records which commit of its writer it is (the writer's own
// count), so that a commit whose answer was lost can be looked up, and a station can tell that
// a revision it saw is still the same commit after the file was restored from an older copy.
// The record of the revision at pruned_through is kept from now on.
const char* const kVersion5 = R"sql(
ALTER TABLE revisions ADD COLUMN sequence INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 5;
)sql";

// Version 6: each revision also records the name its station gave itself ("user@host
// program"), so that a reader of the history can tell who committed; records made before it
// have an empty name.
const char* const kVersion6 = R"sql(
ALTER TABLE revisions ADD COLUMN writer_name BLOB NOT NULL DEFAULT x'';
PRAGMA user_version = 6;
)sql";

// Version 7: the view takes runs of plain ASCII a piece at a time instead of a unit at a time:
// three to five times as fast for a long value that is mostly ASCII, other text about as before.
std::string version7()
{
    return "DROP VIEW profiles;\n" + profiles_view(readable_ascii_whole) + "PRAGMA user_version = 7;\n";
}

// The step that takes a file from `version` to `version` + 1.
std::string step_from(int version)
{
    switch (version) {
    case 0: return kVersion1;
    case 1: return version2();
    case 2: return version3();
    case 3: return version4();
    case 4: return kVersion5;
    case 5: return kVersion6;
    case 6: return version7();
    default: throw DatabaseError("no schema step from version " + std::to_string(version));
    }
}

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
        database.execute(step_from(version).c_str());
        step.commit();
    }
}

void check_schema_version(Database& database)
{
    const int version = file_version(database);
    if (version != kSchemaVersion) refuse_version(version);
}

}  // namespace sqlite_source
