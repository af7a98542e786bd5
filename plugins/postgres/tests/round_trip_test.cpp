// Profiles committed by one station come back exactly to the next: every text, every shape; the
// schema is made on first use and a context is matched by its folded name.
#include "plugins/postgres/tests/postgres_fixture.h"

namespace postgres_test {
namespace {

using support::Str;

std::u16string units(std::initializer_list<char16_t> list)
{
    return std::u16string(list);
}

// Every unit from 1 to 0xFFFF once and one more: 64 Ki units, each surrogate alone included.
std::u16string every_unit()
{
    std::u16string text;
    for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) text.push_back(static_cast<char16_t>(unit));
    text.push_back(u'!');
    return text;
}

TEST_F(PostgresSourceTest, EveryTextRoundTripsExactly)
{
    struct Case {
        const char* name;
        const char16_t* context;  // lower-case ASCII: its folded form is itself
        std::u16string user;
        std::u16string key;
        Values values;
    };
    const Case cases[] = {
        {"plain", u"plain", u"alice", u"color", {u"Blue"}},
        {"several values, letter case kept", u"several", u"alice", u"colors", {u"Red", u"red", u"RED", u"green"}},
        {"empty value", u"empty", u"alice", u"note", {u""}},
        {"non-ASCII", u"unicode", u"jürgen", u"straße", {u"grün", u"中文テキスト", u"😀 emoji", u"\u00A0nbsp"}},
        {"lone surrogates", u"surrogates", units({u'u', 0xD800}), units({0xDC00, u'k'}),
         {units({0xD800}), units({0xDFFF}), units({0xDC00, 0xD800}), units({u'a', 0xDBFF})}},
        {"64 KiB value", u"large", u"alice", u"blob", {every_unit()}},
        {"SQL text", u"ctx'); drop table userprofile.contexts;--", u"robert'); DROP TABLE userprofile.users;--",
         u"\"key\"; DELETE FROM userprofile.key_values",
         {u"'; DROP SCHEMA userprofile CASCADE; --", u"SELECT * FROM users WHERE 1=1 OR ''=''",
          u"$1 $2 :name @x ?y %_\\", u"\"quoted\" 'single' `back` E'\\x00'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keys written;
        {
            Host writer = host_with(c.context);
            for (const auto& value : c.values)
                ASSERT_EQ(add(writer, c.context, c.user.c_str(), c.key.c_str(), value), RESULT_OK);
            written = profile_of(writer, c.context, c.user.c_str());
            ASSERT_EQ(written.size(), 1u);
            ASSERT_EQ(written.begin()->second, c.values);
            ASSERT_EQ(writer->Commit(Str(c.context)), RESULT_OK);
        }

        // The server holds exactly what the component held: one user with that key and its values.
        const auto stored_context = stored().context(c.context);
        ASSERT_TRUE(stored_context.has_value());
        ASSERT_EQ(stored_context->size(), 1u);
        EXPECT_TRUE(same_users({{stored_context->begin()->first, written}}, *stored_context));

        Host reader = host_with(c.context);
        CFRESULT result = RESULT_FAIL;
        EXPECT_EQ(read(reader, c.context, c.user.c_str(), c.key.c_str(), &result), c.values);
        EXPECT_EQ(result, RESULT_OK);
        EXPECT_TRUE(same_users({{u"user", written}}, {{u"user", profile_of(reader, c.context, c.user.c_str())}}));
    }
}

TEST_F(PostgresSourceTest, KeysWithoutValuesAndUsersWithoutKeysPersist)
{
    {
        Host writer = host_with(u"plant1");
        ASSERT_EQ(add(writer, u"plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(add(writer, u"plant1", u"alice", u"size", u"10"), RESULT_OK);
        // A one-string Remove of a key's last value leaves the key, holding none.
        ASSERT_EQ(remove_value(writer, u"plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(writer->Commit(Str(u"plant1")), RESULT_OK);
    }
    StoredServer server = stored();
    // A user without keys: the component never makes one, but a database may hold one.
    ASSERT_TRUE(server.add_user_row(u"plant1", u"bob")) << server.error();
    {
        Host reader = host_with(u"plant1");
        EXPECT_EQ(profile_of(reader, u"plant1", u"alice"), (Keys{{u"color", {}}, {u"size", {u"10"}}}));
        CFRESULT result = RESULT_FAIL;
        EXPECT_TRUE(profile_of(reader, u"plant1", u"bob", &result).empty());
        EXPECT_EQ(result, RESULT_OK);
        ASSERT_EQ(add(reader, u"plant1", u"carol", u"x", u"1"), RESULT_OK);
        ASSERT_EQ(reader->Commit(Str(u"plant1")), RESULT_OK);
    }
    const auto stored_context = server.context(u"plant1");
    ASSERT_TRUE(stored_context.has_value());
    EXPECT_TRUE(same_users({{u"alice", {{u"color", {}}, {u"size", {u"10"}}}}, {u"bob", {}}, {u"carol", {{u"x", {u"1"}}}}},
                           *stored_context));
}

TEST_F(PostgresSourceTest, AContextNeverStoredLoadsEmptyAndCommitsEmpty)
{
    Host host = host_with(u"Plant1");
    CFRESULT result = RESULT_OK;
    (void)profile_of(host, u"Plant1", u"alice", &result);
    EXPECT_EQ(result, RESULT_NOT_FOUND);

    StoredServer server = stored();
    EXPECT_TRUE(server.context_names().empty()) << "loading stores nothing";
    ASSERT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK);
    EXPECT_EQ(server.context_names(), std::vector<std::u16string>{u"Plant1"});
    const auto stored_context = server.context(u"plant1");
    ASSERT_TRUE(stored_context.has_value());
    EXPECT_TRUE(same_users({}, *stored_context));
}

TEST_F(PostgresSourceTest, ContextsMatchInAnyLetterCaseAndKeepTheLastCommittedName)
{
    {
        Host first = host_with(u"Plant1");
        ASSERT_EQ(add(first, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(first->Commit(Str(u"Plant1")), RESULT_OK);
    }
    {
        Host second = host_with(u"PLANT1");
        EXPECT_EQ(read(second, u"PLANT1", u"alice", u"color"), Values{u"blue"});
        ASSERT_EQ(add(second, u"PLANT1", u"bob", u"size", u"10"), RESULT_OK);
        ASSERT_EQ(second->Commit(Str(u"PLANT1")), RESULT_OK);
    }
    EXPECT_EQ(stored().context_names(), std::vector<std::u16string>{u"PLANT1"});

    Host third = host_with(u"plant1");
    EXPECT_EQ(read(third, u"plant1", u"alice", u"color"), Values{u"blue"});
    EXPECT_EQ(read(third, u"plant1", u"bob", u"size"), Values{u"10"});
}

TEST_F(PostgresSourceTest, TheSchemaIsMadeOnFirstUseAndEveryCreationStringFormReachesIt)
{
    StoredServer server = stored();
    EXPECT_EQ(server.query("SELECT count(*)::text FROM pg_namespace WHERE nspname = 'userprofile'"),
              std::vector<std::string>{"0"});
    {
        Host writer = host_with(u"plant1");
        ASSERT_EQ(add(writer, u"plant1", u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(writer->Commit(Str(u"plant1")), RESULT_OK);
    }
    EXPECT_EQ(server.query("SELECT version::text FROM userprofile.schema_version"), std::vector<std::string>{"1"});

    // The same database as a URI, the password in a password file instead of the environment.
    const std::string passfile = password_file("*:*:*:*:" + password);
    set_variable("PGPASSWORD", std::nullopt);
    set_variable("PGPASSFILE", passfile);
    const std::string role = keyword_of(connection, "user");
    const std::string socket = keyword_of(connection, "host");
    const std::string port = keyword_of(connection, "port");
    use_creation_string("postgresql://" + role + "@/" + database + "?host=" + socket + "&port=" + port);

    Host reader = host_with(u"PLANT1");
    EXPECT_EQ(read(reader, u"PLANT1", u"alice", u"color"), Values{u"blue"});
    EXPECT_TRUE(source_failures().empty());
}

}  // namespace
}  // namespace postgres_test
