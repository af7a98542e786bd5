// The tables read with the server's own tools: the view userprofile.profiles(context, "user",
// key, value) shows every name and value as text, while the tables keep the exact 16-bit units;
// and tables of the previous schema version are migrated to it.
#include <algorithm>

#include "plugins/postgres/schema.h"
#include "plugins/postgres/tests/postgres_fixture.h"

namespace postgres_test {
namespace {

using support::Str;
using Row = std::vector<std::optional<std::string>>;

std::u16string units(std::initializer_list<char16_t> list)
{
    return std::u16string(list);
}

// The view's rows, each column's text or NULL, put into one text per row by the server.
std::vector<Row> view_rows(StoredServer& server, const std::string& where = {})
{
    // concat_ws skips NULL arguments, which would shift the later columns to the left. Each column
    // is therefore coalesced to the mark \x1e first, so that a row keeps its four fields, parted
    // by \x1f. This works as long as no stored text holds either control character.
    const auto joined = server.query(
        "SELECT concat_ws(E'\\x1f', coalesce(context, E'\\x1e'), coalesce(\"user\", E'\\x1e'), "
        "coalesce(key, E'\\x1e'), coalesce(value, E'\\x1e')) FROM userprofile.profiles " + where);
    std::vector<Row> rows;
    // A failed query marks the test as failed here, so the empty result cannot pass for an empty
    // view.
    if (!joined) {
        ADD_FAILURE() << server.error();
        return rows;
    }
    for (const std::string& line : *joined) {
        Row row;
        std::size_t start = 0;
        // The column is pushed before the end is checked, so the last field counts even when it is
        // empty. "Plant1\x1fbob\x1f\x1e\x1f\x1e" gives Plant1, bob, NULL, NULL, while a row ending
        // in \x1f gives an empty text as its value, which is distinct from NULL.
        for (;;) {
            const std::size_t end = line.find('\x1f', start);
            const std::string column = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            row.push_back(column == "\x1e" ? std::nullopt : std::optional<std::string>(column));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        rows.push_back(std::move(row));
    }
    // The query has no ORDER BY, so the server may return rows in any order. Sorting here and in
    // view_shows makes the comparison independent of it, while duplicate rows still count.
    std::sort(rows.begin(), rows.end());
    return rows;
}

::testing::AssertionResult view_shows(StoredServer& server, std::vector<Row> expected, const std::string& where = {})
{
    const std::vector<Row> shown = view_rows(server, where);
    std::sort(expected.begin(), expected.end());
    if (shown == expected) return ::testing::AssertionSuccess();
    // Texts are cut to 60 bytes in the message only; the comparison above used them whole, so two
    // rows that print alike may still differ.
    auto describe_rows = [](const std::vector<Row>& rows) {
        std::string out;
        for (const Row& row : rows) {
            out += "\n  (";
            for (const auto& column : row) out += (column ? "'" + column->substr(0, 60) + "'" : "NULL") + ", ";
            out += ")";
        }
        return out;
    };
    return ::testing::AssertionFailure() << "the view shows" << describe_rows(shown) << "\nexpected"
                                         << describe_rows(expected);
}

TEST_F(PostgresSourceTest, TheViewShowsEveryTextAsReadableText)
{
    // The user goes into the expected row through user_shown, and the view gives the stored,
    // folded name, so `user` must be folded for the two to agree. `shown` needs one text per
    // value, in any order.
    struct Case {
        const char* name;
        const char16_t* context;
        std::string context_shown;
        std::u16string user;  // folded already
        std::string user_shown;
        std::u16string key;
        std::string key_shown;
        Values values;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"plain", u"Plant1", "Plant1", u"alice", "alice", u"color", "color", {u"Blue", u"Red"}, {"Blue", "Red"}},
        {"non-ASCII and a surrogate pair", u"Werk S\u00FCd", "Werk S\xC3\xBC" "d", u"j\u00FCrgen", "j\xC3\xBCrgen",
         u"stra\u00DFe", "stra\xC3\x9F" "e", {u"gr\u00FCn", u"\u4E2D\u6587", u"\U0001F600 emoji"},
         {"gr\xC3\xBCn", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80 emoji"}},
        {"the empty value is text, not NULL", u"empty", "empty", u"alice", "alice", u"note", "note", {u""}, {""}},
        {"what SQL would read otherwise", u"quoting", "quoting", u"o'brien", "o'brien", u"\"key\"", "\"key\"",
         {u"back\\slash", u"tab\there", u"\\u0041 as written", u"'); DROP TABLE users;--"},
         {"back\\slash", "tab\there", "\\u0041 as written", "'); DROP TABLE users;--"}},
        {"lone surrogates shown escaped", u"surrogates", "surrogates", units({u'u', 0xD800}), "u\\uD800",
         units({0xDC00, u'k'}), "\\uDC00k",
         {units({0xD800}), units({u'a', 0xDBFF}), units({0xDC00, 0xD800}), units({0xDBFF, 0xDBFF, 0xDC00})},
         {"\\uD800", "a\\uDBFF", "\\uDC00\\uD800", "\\uDBFF\xF4\x8F\xB0\x80"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoredServer server = stored();
        {
            Host writer = host_with(c.context);
            for (const auto& value : c.values)
                ASSERT_EQ(add(writer, c.context, c.user.c_str(), c.key.c_str(), value), RESULT_OK);
            ASSERT_EQ(writer->Commit(Str(c.context)), RESULT_OK);
        }
        std::vector<Row> expected;
        for (const std::string& value : c.shown) expected.push_back({c.context_shown, c.user_shown, c.key_shown, value});
        // Each case has a context of its own (none holds a quote).
        EXPECT_TRUE(view_shows(server, expected, "WHERE context = '" + c.context_shown + "'"));
    }
}

TEST_F(PostgresSourceTest, TheViewShowsKeysWithoutValuesUsersWithoutKeysAndBrokenUnits)
{
    {
        Host writer = host_with(u"Plant1");
        ASSERT_EQ(add(writer, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(add(writer, u"Plant1", u"alice", u"size", u"10"), RESULT_OK);
        // Removing the only value leaves the key itself in place, which gives the row with a NULL
        // value expected below.
        ASSERT_EQ(remove_value(writer, u"Plant1", u"alice", u"size", u"10"), RESULT_OK);
        ASSERT_EQ(writer->Commit(Str(u"Plant1")), RESULT_OK);
    }
    StoredServer server = stored();
    // The context is looked up by its folded name, plant1, though the view shows it as Plant1.
    ASSERT_TRUE(server.add_user_row(u"plant1", u"bob"));
    // What the plug-in never writes but a table may hold: a NUL unit, a trailing odd byte.
    ASSERT_TRUE(server.execute(
        "INSERT INTO userprofile.users(context_id, user_name) SELECT id, '\\x610000006200' FROM userprofile.contexts;"
        "INSERT INTO userprofile.user_keys(context_id, user_name, key_name) "
        "  SELECT id, '\\x610000006200', '\\x6b0079' FROM userprofile.contexts;"
        "INSERT INTO userprofile.key_values(context_id, user_name, key_name, value_text) "
        "  SELECT id, '\\x610000006200', '\\x6b0079', '\\x' FROM userprofile.contexts"))
        << server.error();
    EXPECT_TRUE(view_shows(server, {
                                       {"Plant1", "alice", "color", "blue"},
                                       {"Plant1", "alice", "size", std::nullopt},
                                       {"Plant1", "bob", std::nullopt, std::nullopt},
                                       {"Plant1", "a\\u0000b", "k\\x79", ""},
                                   }));
    // "user" needs its quotes: bare, it is SQL's reserved word for the current role, not the
    // column.
    EXPECT_EQ(view_rows(server, "WHERE \"user\" = 'alice' AND key = 'color'"),
              (std::vector<Row>{{"Plant1", "alice", "color", "blue"}}));
}

TEST_F(PostgresSourceTest, TablesOfVersionOneAreMigratedWithTheirProfilesKept)
{
    StoredServer server = stored();
    // The inserts below refer to the context as id 1 without setting that id, so they need a newly
    // made contexts table.
    ASSERT_TRUE(server.execute("DROP SCHEMA IF EXISTS userprofile CASCADE")) << server.error();
    // The tables as the first release made them, with profiles of their own.
    ASSERT_TRUE(server.execute(std::string(kFirstReleaseTables) + R"sql(
INSERT INTO userprofile.schema_version(version) VALUES (1);
INSERT INTO userprofile.contexts(folded_name, name) VALUES ('\x70006c0061006e0074003100', '\x50006c0061006e0074003100');
INSERT INTO userprofile.users(context_id, user_name) VALUES (1, '\x61006c00690063006500'), (1, '\x6d00fc006c006c0065007200');
INSERT INTO userprofile.user_keys(context_id, user_name, key_name) VALUES
  (1, '\x61006c00690063006500', '\x63006f006c006f007200'), (1, '\x6d00fc006c006c0065007200', '\x6e006f0074006500');
INSERT INTO userprofile.key_values(context_id, user_name, key_name, value_text) VALUES
  (1, '\x61006c00690063006500', '\x63006f006c006f007200', '\x42006c0075006500'),
  (1, '\x61006c00690063006500', '\x63006f006c006f007200', '\x00d8'),
  (1, '\x6d00fc006c006c0065007200', '\x6e006f0074006500', '\x');
)sql")) << server.error();
    {
        // Nothing here calls a migration: opening a host on the old tables and using it has to
        // bring it about. The reads ask in other letter case than the stored names, including a
        // non-ASCII letter, so folded lookup must work on migrated rows too.
        Host host = host_with(u"Plant1");
        EXPECT_EQ(read(host, u"Plant1", u"ALICE", u"Color"), (Values{u"Blue", units({0xD800})}));
        EXPECT_EQ(read(host, u"Plant1", u"M\u00DCLLER", u"NOTE"), Values{u""});
        // A commit after the migration shows that the migrated tables take writes as well as
        // reads.
        ASSERT_EQ(add(host, u"Plant1", u"alice", u"size", u"L"), RESULT_OK);
        ASSERT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    }
    // Comparing with a one-element list also checks that the old version row was replaced, not
    // joined by a second one.
    EXPECT_EQ(server.query("SELECT version::text FROM userprofile.schema_version"),
              std::vector<std::string>{std::to_string(postgres_source::kSchemaVersion)});
    const Users expected = {{u"alice", {{u"color", {u"Blue", units({0xD800})}}, {u"size", {u"L"}}}},
                            {u"m\u00FCller", {{u"note", {u""}}}}};
    // A context that is not found becomes an empty Users, which differs from the expected profiles
    // and fails the check.
    EXPECT_TRUE(same_users(expected, server.context(u"plant1").value_or(Users{})));
    // The first release had no view, so these rows also prove that the migration made it. The
    // bytes 00 d8 written above are the unit 0xD800, shown escaped.
    EXPECT_TRUE(view_shows(server, {
                                       {"Plant1", "alice", "color", "Blue"},
                                       {"Plant1", "alice", "color", "\\uD800"},
                                       {"Plant1", "alice", "size", "L"},
                                       {"Plant1", "m\xC3\xBCller", "note", ""},
                                   }));
}

}  // namespace
}  // namespace postgres_test
