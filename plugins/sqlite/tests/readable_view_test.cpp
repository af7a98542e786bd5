// The file read with SQLite's own tools: the view profiles(context, user, key, value) shows every
// name and value as UTF-8 text, while the tables keep the exact 16-bit units; and a file of the
// previous schema version is migrated to it.
#include <cstdio>
#include <random>

#include "plugins/sqlite/schema.h"
#include "plugins/sqlite/tests/sqlite_fixture.h"

namespace sqlite_test {
namespace {

using support::Str;
using Row = StoredFile::Row;

// The readable form as the view defines it, written independently: UTF-8, a surrogate pair as
// its one character, NUL and lone surrogates as the six characters \uXXXX.
std::string readable(const std::u16string& units)
{
    // Each pass takes one unit, or two for a surrogate pair, settles its code point and then
    // appends that as UTF-8. Escaped units skip the encoding.
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t point = units[i];
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // counts as a lone one.
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // For the units D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            point = 0x10000 + ((point - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            // The low half is used up here; otherwise the next pass would show it again as a lone
            // surrogate.
            ++i;
        } else if (point == 0 || (point >= 0xD800 && point <= 0xDFFF)) {
            // Backslash, u, four digits and the closing NUL take seven bytes. Four digits suffice
            // because only single units, at most 0xFFFF, come here.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(point));
            out += escape;
            continue;
        }
        // The shortest form that fits is chosen by range. For example, 0xFC gives C3 BC, with its
        // top bits in the first byte and the low six in the second.
        if (point < 0x80) {
            out += static_cast<char>(point);
        } else if (point < 0x800) {
            out += static_cast<char>(0xC0 | (point >> 6));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            out += static_cast<char>(0xE0 | (point >> 12));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            // 0x1F600 becomes F0 9F 98 80.
            out += static_cast<char>(0xF0 | (point >> 18));
            out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return out;
}

// The 65535 units from 1 to 0xFFFF in ascending order; NUL is left out. DBFF is directly followed
// by DC00, so these two form a pair, U+10FC00, while the other surrogates stay alone. The counter
// is wider than a unit, since a 16-bit one would wrap to 0 and never end the loop.
std::u16string every_unit()
{
    std::u16string text;
    for (unsigned unit = 1; unit <= 0xFFFF; ++unit) text += static_cast<char16_t>(unit);
    return text;
}

// A long value read in pieces: pairs and lone halves at the places where one piece ends and the
// next begins.
std::u16string across_pieces()
{
    std::u16string text(600, u'a');
    const std::pair<std::size_t, char16_t> placed[] = {
        {127, 0xD83D}, {128, 0xDE00},  // a pair cut in two
        {255, 0xDBFF}, {256, u'x'},    // a lone high half last in a piece
        {383, u'y'}, {384, 0xDC00},    // a lone low half first in a piece
        {511, u'z'}, {512, 0xD800}, {513, 0xDC00}, {599, 0xD800}};
    for (const auto& [at, unit] : placed) text[at] = unit;
    return text;
}

::testing::AssertionResult view_shows(StoredFile& file, std::vector<Row> expected)
{
    return same_rows(std::move(expected), file.rows("SELECT context, user, key, value FROM profiles"));
}

TEST_F(SqliteSourceTest, TheViewShowsEveryTextAsReadableText)
{
    struct Case {
        const char* name;
        const char16_t* context;  // as the host names it; the view shows it so
        std::u16string user;      // folded already, as the view shows it
        std::u16string key;
        Values values;
        std::vector<std::string> shown;  // the values as the view shows them
    };
    const Case cases[] = {
        {"plain", u"Plant1", u"alice", u"color", {u"Blue", u"Red"}, {"Blue", "Red"}},
        {"non-ASCII and a surrogate pair", u"Werk S\u00FCd", u"j\u00FCrgen", u"stra\u00DFe",
         {u"gr\u00FCn", u"\u4E2D\u6587", u"\U0001F600 emoji"},
         {"gr\xC3\xBCn", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80 emoji"}},
        {"the empty value is text, not NULL", u"empty", u"alice", u"note", {u""}, {""}},
        {"what JSON and SQL would read otherwise", u"quoting", u"o'brien", u"\"key\"",
         {u"\"quoted\"", u"back\\slash", u"tab\there", u"line\nbreak", u"\\u0041 as written", u"'); DROP TABLE users;--"},
         {"\"quoted\"", "back\\slash", "tab\there", "line\nbreak", "\\u0041 as written", "'); DROP TABLE users;--"}},
        {"lone surrogates shown escaped", u"surrogates", units({u'u', 0xD800}), units({0xDC00, u'k'}),
         {units({0xD800}), units({u'a', 0xDBFF}), units({0xDC00, 0xD800}), units({0xDBFF, 0xDBFF, 0xDC00})},
         {"\\uD800", "a\\uDBFF", "\\uDC00\\uD800", "\\uDBFF\xF4\x8F\xB0\x80"}},
        {"every unit in one value", u"large", u"alice", u"blob", {every_unit()}, {readable(every_unit())}},
        {"pairs and lone halves where a long value is read in pieces", u"pieces", u"alice", u"long", {across_pieces()},
         {readable(across_pieces())}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(database);
        {
            Host writer = host_with(c.context);
            for (const auto& value : c.values)
                ASSERT_EQ(add(writer, c.context, c.user.c_str(), c.key.c_str(), value), RESULT_OK);
            ASSERT_EQ(writer->Commit(Str(c.context)), RESULT_OK);
        }
        StoredFile file(database);
        std::vector<Row> expected;
        for (const std::string& value : c.shown)
            expected.push_back({readable(c.context), readable(c.user), readable(c.key), value});
        EXPECT_TRUE(view_shows(file, expected));
        // The tables keep the exact units.
        std::u16string folded = c.context;
        for (char16_t& unit : folded) unit = unit == u'P' ? u'p' : unit == u'W' ? u'w' : unit == u'S' ? u's' : unit;
        const auto stored = file.context(folded);
        ASSERT_TRUE(stored.has_value()) << "no context stored";
        EXPECT_TRUE(same_users({{c.user, {{c.key, c.values}}}}, *stored));
    }
}

// The hexadecimal literal of a stored text: its units low byte first, then `odd` when given.
std::string blob_literal(const std::u16string& units, std::optional<unsigned char> odd = std::nullopt)
{
    std::string literal = "x'";
    char digits[8];
    for (const char16_t unit : units) {
        std::snprintf(digits, sizeof digits, "%02X%02X", unit & 0xFFu, unit >> 8);
        literal += digits;
    }
    if (odd) {
        std::snprintf(digits, sizeof digits, "%02X", *odd);
        literal += digits;
    }
    return literal + "'";
}

// Long values read in pieces, where whole pieces of plain ASCII are taken at once and the rest a
// unit at a time: runs of ASCII (with what JSON escapes, and text that looks like an escape)
// between units that are not, at lengths about the pieces' borders, and a trailing odd byte.
// Stored by hand, since a host cannot write NUL or an odd byte.
TEST_F(SqliteSourceTest, TheViewShowsLongValuesOfPlainAndOtherUnitsExactly)
{
    const std::u16string ascii_runs[] = {u"plain text ", u"\"quoted\" ", u"back\\slash ", u"\\u0000 as written ",
                                         u"\\\\u0000 too ", u"tab\tline\nend\r", units({0x01, 0x1F, 0x7F, u'~'})};
    const std::u16string others[] = {units({0}), units({0x10, 0x01}), units({0x10, 0x00, 0x01}), units({0x80}),
                                     u"\u00E9", u"\u4E2D", u"\U0001F600", units({0xD800}), units({0xDC00}),
                                     units({0xDBFF, u'a'}), units({0x0100}), units({0x4100})};
    std::mt19937 random(20270102);
    struct Stored {
        std::u16string units;
        std::optional<unsigned char> odd;
    };
    std::vector<Stored> values;
    for (const std::size_t length : {127u, 128u, 129u, 255u, 256u, 257u, 1000u, 5000u}) {
        for (int variant = 0; variant < 6; ++variant) {
            Stored value;
            // From all ASCII (variant 0) to a unit that is not in about one of every four runs.
            while (value.units.size() < length) {
                const bool other = variant != 0 && random() % (8u - static_cast<unsigned>(variant)) == 0;
                value.units += other ? others[random() % std::size(others)] : ascii_runs[random() % std::size(ascii_runs)];
            }
            value.units.resize(length);
            if (variant == 5) value.odd = static_cast<unsigned char>(random() % 256);
            values.push_back(std::move(value));
        }
    }
    std::string sql = "INSERT INTO contexts(id, folded_name, name) VALUES(1, " + blob_literal(u"long") + ", " +
                      blob_literal(u"long") + ");" + "INSERT INTO users VALUES(1, " + blob_literal(u"alice") + ");";
    for (std::size_t at = 0; at < values.size(); ++at) {
        const std::string key = "k" + std::string(3 - std::to_string(at).size(), '0') + std::to_string(at);
        const std::u16string key_units(key.begin(), key.end());
        sql += "INSERT INTO user_keys VALUES(1, " + blob_literal(u"alice") + ", " + blob_literal(key_units) + ");";
        sql += "INSERT INTO key_values VALUES(1, " + blob_literal(u"alice") + ", " + blob_literal(key_units) + ", " +
               blob_literal(values[at].units, values[at].odd) + ");";
    }
    {
        Host host = host_with(u"long");  // makes the file, of this version
    }
    StoredFile file(database);
    ASSERT_TRUE(file.execute(sql.c_str()));
    const std::vector<Row> shown = file.rows("SELECT key, value FROM profiles ORDER BY key");
    ASSERT_EQ(shown.size(), values.size());
    for (std::size_t at = 0; at < values.size(); ++at) {
        std::string expected = readable(values[at].units);
        if (values[at].odd) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", *values[at].odd);
            expected += escape;
        }
        EXPECT_EQ(shown[at][1], expected) << "value " << at << " of " << values[at].units.size() << " units";
    }
}

TEST_F(SqliteSourceTest, TheViewShowsKeysWithoutValuesUsersWithoutKeysAndBrokenUnits)
{
    check_the_view_shows_keys_without_values_users_without_keys_and_broken_units();
    // Queried by name, as an administrator would.
    EXPECT_EQ(StoredFile(database).rows("SELECT value FROM profiles WHERE user = 'alice' AND key = 'color'"),
              (std::vector<Row>{{"blue"}}));
}

// The rows of a file as the first release wrote it (its tables in kFirstReleaseTables).
constexpr const char* kVersionOneRows = R"sql(
INSERT INTO contexts VALUES(1, x'70006c0061006e0074003100', x'50006c0061006e0074003100');
INSERT INTO users VALUES(1, x'61006c00690063006500'), (1, x'6d00fc006c006c0065007200');
INSERT INTO user_keys VALUES(1, x'61006c00690063006500', x'63006f006c006f007200'),
                            (1, x'6d00fc006c006c0065007200', x'6e006f0074006500');
INSERT INTO key_values VALUES(1, x'61006c00690063006500', x'63006f006c006f007200', x'42006c0075006500'),
                             (1, x'61006c00690063006500', x'63006f006c006f007200', x'00d8'),
                             (1, x'6d00fc006c006c0065007200', x'6e006f0074006500', x'');
PRAGMA user_version = 1;
)sql";

TEST_F(SqliteSourceTest, AFileOfVersionOneIsMigratedWithItsProfilesKept)
{
    // The old file is complete and closed before the first host opens it, so the migration happens
    // while that host is at work.
    ASSERT_TRUE(StoredFile(database).execute((std::string(kFirstReleaseTables) + kVersionOneRows).c_str()));
    // The same profiles as in the rows above, written as the stored_context form: names folded,
    // the lone surrogate and the empty value included.
    const Users before = {{u"alice", {{u"color", {u"Blue", units({0xD800})}}}}, {u"m\u00FCller", {{u"note", {u""}}}}};
    {
        Host host = host_with(u"Plant1");
        // The names are asked for in other letter cases than the stored ones, with a letter
        // outside ASCII among them, so matching must work on migrated rows too.
        EXPECT_EQ(read(host, u"Plant1", u"ALICE", u"Color"), (Values{u"Blue", units({0xD800})}));
        EXPECT_EQ(read(host, u"Plant1", u"M\u00DCLLER", u"NOTE"), Values{u""});
        // A change after the migration shows that the converted tables also take a Commit, not
        // only a Load.
        ASSERT_EQ(add(host, u"Plant1", u"alice", u"size", u"L"), RESULT_OK);
        ASSERT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    }
    StoredFile file(database);
    EXPECT_EQ(file.user_version(), sqlite_source::kSchemaVersion);
    // What must be stored now is the old content plus the one new key; anything lost or doubled in
    // the migration breaks the comparison.
    Users after = before;
    after[u"alice"][u"size"] = {u"L"};
    const auto stored = file.context(u"plant1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(same_users(after, *stored));
    // The tables of the first release came without a view, so the migration has to add it.
    EXPECT_TRUE(view_shows(file, {
                                     {"Plant1", "alice", "color", "Blue"},
                                     {"Plant1", "alice", "color", "\\uD800"},
                                     {"Plant1", "alice", "size", "L"},
                                     {"Plant1", "m\xC3\xBCller", "note", ""},
                                 }));
    // A second plug-in opening the migrated file takes no step again.
    Host again = host_with(u"Plant1");
    EXPECT_EQ(read(again, u"Plant1", u"alice", u"size"), Values{u"L"});
    EXPECT_EQ(StoredFile(database).user_version(), sqlite_source::kSchemaVersion);
}

}  // namespace
}  // namespace sqlite_test
