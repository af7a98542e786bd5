// The tables read with the server's own tools: the view userprofile.profiles(context, "user",
// key, value) shows every name and value as text, while the tables keep the exact 16-bit units;
// and tables of the previous schema version are migrated to it.
#include "plugins/postgres/schema.h"
#include "plugins/postgres/tests/postgres_fixture.h"

namespace postgres_test {
namespace {

using support::Str;
using Row = std::vector<std::optional<std::string>>;

::testing::AssertionResult view_shows(StoredServer& server, std::vector<Row> expected, const std::string& where = {})
{
    return same_rows(std::move(expected), view_rows_of(server, where));
}

// Writes each case through a host and compares the view with the UTF-8 text expected for it. All
// cases share one database, so the contexts of earlier cases are still there when a later one is
// read.
TEST_F(PostgresSourceTest, TheViewShowsEveryTextAsReadableText)
{
    // The texts in shown stand in the order of values, each being what the view must give for the
    // value at its place.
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
    // Some literals are split after a hex escape because a following d or e would be read as part
    // of it. In the last surrogate value, 0xDBFF 0xDBFF 0xDC00, the first unit has no partner and
    // is shown escaped, while the other two form U+10FC00, the four bytes F4 8F B0 80.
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
        // Kept compressed by the server, as every long value is.
        {"a long value", u"long", "long", u"alice", "alice", u"note", "note",
         {std::u16string(100000, u'a') + u"\U0001F600" + units({0xD800})},
         {std::string(100000, 'a') + "\xF0\x9F\x98\x80\\uD800"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoredServer server = stored();
        {
            Host writer = host_with(c.context);
            for (const auto& value : c.values)
                ASSERT_EQ(add(writer, c.context, c.user.c_str(), c.key.c_str(), value), RESULT_OK);
            // The test's own connection sees only committed rows, so without this the view would
            // have nothing to show for the case.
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
    check_the_view_shows_keys_without_values_users_without_keys_and_broken_units();
    StoredServer server = stored();
    // The column name needs its double quotes: a bare user is SQL's word for the current role, and
    // the condition would compare that with 'alice'.
    EXPECT_EQ(view_rows_of(server, "WHERE \"user\" = 'alice' AND key = 'color'"),
              (std::vector<Row>{{"Plant1", "alice", "color", "blue"}}));
}

// Builds version 1 tables by hand, lets a host open them, and then looks for the old profiles in
// three places: through the host, in the tables and in the view.
TEST_F(PostgresSourceTest, TablesOfVersionOneAreMigratedWithTheirProfilesKept)
{
    StoredServer server = stored();
    // With the schema dropped, the new identity column starts at 1, the context_id that the rows
    // below are written with. Their names and values are UTF-16 with the low byte first, so
    // '\x00d8' is the lone unit 0xD800 that the host must read back.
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
        // Opening this host is what migrates the tables; no other step here does it.
        Host host = host_with(u"Plant1");
        // Names are found in any case, but the value keeps its own: the stored alice and color
        // answer to ALICE and Color with "Blue".
        EXPECT_EQ(read(host, u"Plant1", u"ALICE", u"Color"), (Values{u"Blue", units({0xD800})}));
        // An empty value must come back as one empty text, not as a key without values.
        EXPECT_EQ(read(host, u"Plant1", u"M\u00DCLLER", u"NOTE"), Values{u""});
        // A write after the migration shows that the new tables take rows too, beside the old
        // ones.
        ASSERT_EQ(add(host, u"Plant1", u"alice", u"size", u"L"), RESULT_OK);
        ASSERT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    }
    // Compared with the plug-in's own constant, so the test holds when the schema version is
    // raised.
    EXPECT_EQ(server.query("SELECT version::text FROM userprofile.schema_version"),
              std::vector<std::string>{std::to_string(postgres_source::kSchemaVersion)});
    const Users expected = {{u"alice", {{u"color", {u"Blue", units({0xD800})}}, {u"size", {u"L"}}}},
                            {u"m\u00FCller", {{u"note", {u""}}}}};
    // A context that is missing becomes an empty set of users, which fails the comparison instead
    // of reading an optional that holds nothing.
    EXPECT_TRUE(same_users(expected, server.context(u"plant1").value_or(Users{})));
    // The view shows the context's name as it was written, "Plant1", although the tables are
    // searched by the folded "plant1".
    EXPECT_TRUE(view_shows(server, {
                                       {"Plant1", "alice", "color", "Blue"},
                                       {"Plant1", "alice", "color", "\\uD800"},
                                       {"Plant1", "alice", "size", "L"},
                                       {"Plant1", "m\xC3\xBCller", "note", ""},
                                   }));
}

}  // namespace
}  // namespace postgres_test
