// Hostile input through the host tool and through the SQLite plug-in: quotes and SQL in names
// and values, names of a mebibyte, lone surrogates, empty strings, a directory or a damaged file
// where the database should be. Each gives a clear error or the right answer, and the profiles
// stored before are all still there afterwards.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cf/cf_trace.h"
#include "plugins/sqlite/tests/sqlite_fixture.h"
#include "tools/upctl/tests/upctl_process.h"

namespace {

using nlohmann::json;
using upctl_test::Args;
using upctl_test::Finished;
using upctl_test::TempFolder;

constexpr std::size_t kMebibyte = std::size_t{1} << 20;
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// What is done to the database file before a case's commands run.
enum class Damage {
    none,
    directory,             // a folder of that name
    not_a_database,        // a text file
    cut_in_header,         // the first 50 bytes only
    cut_at_page,           // half of the pages
    cut_inside_last_page,  // all but the last few hundred bytes
};

// One upctl process: its exit status, exactly `out` on standard output, and on standard error
// no message line or, when `error` is given, one that starts with it. (The shell reports a bad
// line and goes on, so a run of status 0 may have one too.)
struct Step {
    Args args;  // after --db; the word IMPORT stands for the case's import file
    int status = 0;
    std::vector<std::string> out{};
    std::string error{};
    std::string input{};  // standard input, for the shell
};

struct HostileCase {
    const char* name;
    std::vector<Step> steps;
    json patch;  // merged into the seed's export: what the stored Default context is afterwards
    Damage damage = Damage::none;
    std::string import_text{};
};

const char* const kNotInitialised = "failed (0x80000000): context Default could not be initialised";
// A file that does not even begin as JSON: import says which form it takes.
const char* const kNotJson =
    "invalid argument (0x80000004): IMPORT: not JSON; import reads the JSON form that export --json writes "
    "([json.exception.parse_error.101]";

std::string bytes_of(const std::filesystem::path& file)
{
    return upctl_test::read_file(file.string());
}

class HostileInputTest : public ::testing::Test {
protected:
    // The seed, made once by upctl itself, then copied for every case.
    void SetUp() override
    {
        for (const Args& add : {Args{"add", "alice", "color", "Blue", "Red"}, Args{"add", "bob", "size", "M"},
                                Args{"add", "alice", "note", "it's \"quoted\""}})
            ASSERT_TRUE(upctl_test::succeeds(upctl_test::run_upctl(with_db(seed_db, add))));
        seed = upctl_test::exported_users(seed_db);
        ASSERT_EQ(seed.size(), 2u);
    }
    static Args with_db(const std::string& db, Args args)
    {
        args.insert(args.begin(), {"--db", db});
        return args;
    }

    // Makes `db` the file or folder the case asks for; the bytes it holds then.
    std::string prepare(const std::filesystem::path& db, Damage damage) const
    {
        if (damage == Damage::directory) {
            std::filesystem::create_directory(db);
            return {};
        }
        if (damage == Damage::not_a_database) {
            upctl_test::write_file(db.string(), "alice color Blue\nbob size M\n");
            return bytes_of(db);
        }
        std::filesystem::copy_file(seed_db, db);
        const auto size = std::filesystem::file_size(db);
        if (damage == Damage::cut_in_header) std::filesystem::resize_file(db, 50);
        if (damage == Damage::cut_at_page) std::filesystem::resize_file(db, size / 4096 / 2 * 4096);
        if (damage == Damage::cut_inside_last_page) std::filesystem::resize_file(db, size - 500);
        return bytes_of(db);
    }

    TempFolder folder;
    std::string seed_db = folder.file("seed.db");
    json seed;
};

TEST_F(HostileInputTest, EachCaseAnswersClearlyAndKeepsTheStoredProfiles)
{
    const std::string big(kMebibyte, 'n');
    const std::string big_value(kMebibyte, 'V');
    const std::string sql_user = "o'brien", sql_key = "x\"; drop table users; --",
                      sql_value = "'); DELETE FROM key_values; --";

    const HostileCase cases[] = {
        // Quotes and SQL are names and values like any other.
        {"quotes and SQL in user, key and value",
         {{{"add", sql_user, "X\"; DROP TABLE users; --", sql_value}},
          {{"read", "O'BRIEN", sql_key}, 0, {sql_value}}},
         {{sql_user, {{sql_key, {sql_value}}}}}},
        {"SQL in a value that replaces another",
         {{{"set", "alice", "color", "Red'); DROP TABLE key_values; --", "' OR '1'='1"}},
          {{"read", "alice", "color"}, 0, {"' OR '1'='1", "Red'); DROP TABLE key_values; --"}}},
         {{"alice", {{"color", {"' OR '1'='1", "Red'); DROP TABLE key_values; --"}}}}}},
        {"wildcards of SQL patterns match only themselves",
         {{{"read", "ali%", "color"}, 1, {}, "not found (0x8000001C): user ali%"},
          {{"read", "_lice", "color"}, 1, {}, "not found (0x8000001C): user _lice"},
          {{"remove-user", "*"}, 1, {}, "not found (0x8000001C): user *"}},
         json::object()},
        {"SQL in a context name",
         {{{"--context", "Plant'; DROP TABLE contexts; --", "add", "alice", "color", "Green"}},
          {{"--context", "PLANT'; drop table contexts; --", "read", "alice", "color"}, 0, {"Green"}}},
         json::object()},
        {"quotes through the shell",
         {{{"shell"}, 0, {"back\\slash", "it's \"quoted\"", "say \"hi\"; DROP TABLE users"}, {},
           "add alice note \"say \\\"hi\\\"; DROP TABLE users\" \"back\\\\slash\"\nread alice note\nremove alice note "
           "\"it's \\\"quoted\\\"\"\n"}},
         {{"alice", {{"note", {"back\\slash", "say \"hi\"; DROP TABLE users"}}}}}},
        // A name or value of a mebibyte: more than one argument can carry, so through the
        // shell and an import file.
        {"a user name of a mebibyte through the shell",
         {{{"shell"}, 0, {"Blue"}, {}, "add " + big + " color Blue\nread " + big + " color\n"}},
         {{big, {{"color", {"Blue"}}}}}},
        {"a key and a value of a mebibyte through import",
         {{{"import", "IMPORT"}}},
         {{"carol", {{big, {big_value}}}}},
         Damage::none,
         json{{"users", {{"carol", {{big, {big_value}}}}}}}.dump()},
        // Text that is no UTF-8 becomes U+FFFD, on the way in and on every later lookup.
        {"an encoded lone high surrogate as a user name",
         {{{"add", "\xED\xA0\x80", "key", "v"}}, {{"read", kReplacement, "key"}, 0, {"v"}}},
         {{kReplacement, {{"key", {"v"}}}}}},
        {"an encoded lone low surrogate and a cut-off sequence as values",
         {{{"add", "alice", "odd", "\xED\xB0\x80", "x\xE2\x82"}},
          {{"read", "alice", "odd"}, 0, {std::string("x") + kReplacement, kReplacement}}},
         {{"alice", {{"odd", {std::string("x") + kReplacement, kReplacement}}}}}},
        // Kept exactly: a backup may hold one, and its restore must bring it back.
        {"a lone surrogate escaped in an import file",
         {{{"import", "IMPORT"}}, {{"read", "mallory", "key"}, 0, {"\\uD800"}}},
         {{"mallory", {{"key", {kReplacement}}}}},
         Damage::none,
         R"({"users": {"mallory": {"key": ["\ud800"]}}})"},
        // Empty strings: names cannot be empty, values can.
        {"an empty user name",
         {{{"add", "", "color", "Blue"}, 2, {}, "invalid argument (0x80000004): the user name is empty"},
          {{"read", "", "color"}, 2, {}, "invalid argument (0x80000004): the user name is empty"}},
         json::object()},
        {"an empty key",
         {{{"add", "alice", "", "Blue"}, 2, {}, "invalid argument (0x80000004): the key is empty"}},
         json::object()},
        {"an empty value",
         {{{"add", "alice", "blank", ""}}, {{"read", "alice", "blank"}, 0, {""}}},
         {{"alice", {{"blank", {""}}}}}},
        {"an empty context name",
         {{{"--context", "", "add", "alice", "color", "Green"}, 2, {},
           "invalid argument (0x80000004): context  could not be initialised"}},
         json::object()},
        {"an empty database file name",
         {{{"--db", "", "export"}, 2, {}, "invalid argument (0x80000004): the database file name is empty"},
          {{"--db", "", "add", "alice", "color", "Green"}, 2, {},
           "invalid argument (0x80000004): the database file name is empty"}},
         json::object()},
        {"an empty import file", {{{"import", "IMPORT"}, 2, {}, kNotJson}}, json::object(), Damage::none, " "},
        // A script stops at its first failing line unless it keeps going; the status is that line's.
        {"an empty shell line and a lone quote",
         {{{"shell", "--keep-going"}, 2, {"Blue", "Red"}, "invalid argument (0x80000004): a double quote is not closed (line 2)",
           "\n\"\nread alice color\n"}},
         json::object()},
        // What is at the database's place cannot be used: every command fails and leaves it be.
        {"a directory",
         {{{"export"}, 3, {}, kNotInitialised}, {{"add", "alice", "color", "Green"}, 3, {}, kNotInitialised}},
         json::object(),
         Damage::directory},
        {"a text file",
         {{{"read", "alice", "color"}, 3, {}, kNotInitialised}, {{"add", "alice", "color", "Green"}, 3, {}, kNotInitialised}},
         json::object(),
         Damage::not_a_database},
        {"a file cut inside its header",
         {{{"export"}, 3, {}, kNotInitialised}, {{"add", "alice", "color", "Green"}, 3, {}, kNotInitialised}},
         json::object(),
         Damage::cut_in_header},
        {"a file cut at a page boundary",
         {{{"export"}, 3, {}, kNotInitialised}, {{"remove-user", "alice"}, 3, {}, kNotInitialised}},
         json::object(),
         Damage::cut_at_page},
        {"a file cut inside its last page",
         {{{"export"}, 3, {}, kNotInitialised}, {{"add", "zed", "color", "Green"}, 3, {}, kNotInitialised}},
         json::object(),
         Damage::cut_inside_last_page},
    };

    int runs = 0;
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder own;
        const std::filesystem::path db = own.path() / "profiles.db";
        const std::string import_file = own.file("import.json");
        if (!c.import_text.empty()) upctl_test::write_file(import_file, c.import_text);
        const std::string before = prepare(db, c.damage);

        for (const Step& step : c.steps) {
            Args args;
            for (const std::string& arg : step.args) args.push_back(arg == "IMPORT" ? import_file : arg);
            // A step that names its own database (--db first) is run as it is.
            const bool own_db = !args.empty() && args.front() == "--db";
            const Finished run = upctl_test::run_upctl(own_db ? args : with_db(db.string(), args), step.input);
            ++runs;
            SCOPED_TRACE(::testing::PrintToString(step.args).substr(0, 200));
            if (step.error.empty()) {
                EXPECT_TRUE(upctl_test::succeeds(run));
            } else {
                std::string error = step.error;
                if (const auto at = error.find("IMPORT"); at != std::string::npos) error.replace(at, 6, import_file);
                EXPECT_TRUE(upctl_test::fails_starting_with(run, step.status, error));
            }
            EXPECT_TRUE(upctl_test::lines_of(run.out) == step.out)
                << "printed " << run.out.size() << " bytes: " << run.out.substr(0, 200);
        }

        if (c.damage == Damage::directory) {
            EXPECT_TRUE(std::filesystem::is_directory(db));
            EXPECT_TRUE(std::filesystem::is_empty(db)) << "nothing was made inside the folder";
        } else if (c.damage != Damage::none) {
            EXPECT_TRUE(bytes_of(db) == before) << "the damaged file was written to";
        } else {
            json expected = seed;
            expected.merge_patch(c.patch);
            const json stored = upctl_test::exported_users(db.string());
            EXPECT_TRUE(stored == expected) << "the stored Default context: " << stored.dump().substr(0, 300);
        }
    }
    std::printf("figure: hostile_cases=%zu upctl_runs=%d\n", std::size(cases), runs);
}

// The same kinds of input straight through the component into the plug-in, where text is 16-bit
// units and lone surrogates are stored as they are. Each is committed, loaded by a fresh host,
// found unit for unit in the file, and the seed's profiles stay; upctl then reads the file.
struct PluginCase {
    const char* name;
    std::u16string user, key, value;
    std::u16string folded_user, folded_key;
};

class HostilePluginTest : public sqlite_test::SqliteSourceTest {};

TEST_F(HostilePluginTest, HostileTextIsStoredExactly)
{
    trace_set_level(2);
    const std::u16string big(kMebibyte, u'n');
    const PluginCase cases[] = {
        {"quotes and SQL", u"O'Brien", u"X\"; DROP TABLE users; --", u"'); DELETE FROM key_values; --", u"o'brien",
         u"x\"; drop table users; --"},
        {"a lone high surrogate as user", u"\xD800", u"key", u"v", u"\xD800", u"key"},
        {"a lone low surrogate in a key", u"alice", u"K\xDC00", u"v", u"alice", u"k\xDC00"},
        {"a reversed pair as value", u"alice", u"pair", u"\xDC00\xD800", u"alice", u"pair"},
        {"a high surrogate at the end of a value", u"bob", u"tail", u"x\xDBFF", u"bob", u"tail"},
        {"an empty value", u"bob", u"blank", u"", u"bob", u"blank"},
        {"a user name of a mebibyte", big, u"key", u"v", big, u"key"},
        {"a key and a value of a mebibyte", u"carol", big, big, u"carol", big},
    };
    const sqlite_test::Users seed_users{{u"alice", {{u"color", {u"Blue", u"Red"}}}}, {u"bob", {{u"size", {u"M"}}}}};

    for (const PluginCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(database);
        {
            const sqlite_test::Host host = host_with(u"Default");
            for (const auto& [user, keys] : seed_users)
                for (const auto& [key, values] : keys)
                    for (const std::u16string& value : values)
                        ASSERT_EQ(sqlite_test::add(host, u"Default", user.c_str(), key.c_str(), value), RESULT_OK);
            ASSERT_EQ(host->Commit(support::Str(u"Default")), RESULT_OK);
        }
        {
            const sqlite_test::Host host = host_with(u"Default");
            ASSERT_EQ(sqlite_test::add(host, u"Default", c.user.c_str(), c.key.c_str(), c.value), RESULT_OK);
            ASSERT_EQ(host->Commit(support::Str(u"Default")), RESULT_OK);
        }
        sqlite_test::Users expected = seed_users;
        expected[c.folded_user][c.folded_key].insert(c.value);

        const sqlite_test::Host fresh = host_with(u"Default");
        CFRESULT result = RESULT_FAIL;
        const sqlite_test::Values read =
            sqlite_test::read(fresh, u"Default", c.user.c_str(), c.key.c_str(), &result);
        EXPECT_EQ(result, RESULT_OK);
        EXPECT_TRUE(read == sqlite_test::Values{c.value}) << "a fresh host reads the value back";
        const auto stored = sqlite_test::StoredFile(database).context(u"default");
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(sqlite_test::same_users(expected, *stored));

        // The host tool writes what UTF-8 cannot spell as escapes of its units and loses none of the seed.
        const Finished shown = upctl_test::run_upctl({"--db", database.string(), "export", "--json"});
        ASSERT_TRUE(upctl_test::succeeds(shown));
        json exported = upctl_test::parse_exported(shown.out);  // not const: [] on an absent member is null
        ASSERT_TRUE(exported.is_object() && exported.contains("users"));
        EXPECT_EQ(exported["users"]["bob"]["size"], json({"M"}));
        EXPECT_EQ(exported["users"]["alice"]["color"], json({"Blue", "Red"}));
    }
}

}  // namespace
