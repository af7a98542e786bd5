// The creation string without a server: what of it may reach a message (the label, masked
// texts), and the plug-in's answers when the server cannot be reached or the string is
// malformed: a failure result and a level-2 line with libpq's reason, never the password.
#include <cstdlib>
#include <optional>

#include "platform/platform.h"
#include "plugins/common/tests/source_test.h"
#include "plugins/postgres/connection_string.h"
#include "plugins/postgres/context_store.h"
#include "userprofile/data_sources.h"

namespace postgres_test {
namespace {

using postgres_source::ConnectionString;
using support::Str;

class PostgresConnectionStringTest : public source_test::CheckedTest {
protected:
    void SetUp() override
    {
        (void)support::component_module();
        for (const char* variable : {"PGPASSWORD", "PGPASSFILE", "PGHOST", "PGSERVICE", "CF_PLUGIN_USERPROFILESOURCE"})
            keep_variable(variable);
        cf::platform::set_environment("PGPASSWORD", nullptr);
        start_checks();
    }
    void TearDown() override
    {
        finish_checks();
        restore_variables();
    }
    void use_creation_string(const std::string& creation)
    {
        const std::string value =
            support::module_file("userprofile_postgres") + "|" USERPROFILE_POSTGRES_CLSID_TEXT "|" + creation;
        cf::platform::set_environment("CF_PLUGIN_USERPROFILESOURCE", value.c_str());
    }
    std::vector<std::string> failure_lines() const
    {
        std::vector<std::string> out;
        for (const auto& line : trace->lines())
            if (line.category == "Core/UserProfilePostgres" && line.level == 2) out.push_back(line.message);
        return out;
    }
    bool in_any_line(const std::string& text) const
    {
        for (const auto& line : trace->lines())
            if (line.message.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(PostgresConnectionStringTest, TheLabelNamesTheServerAndMaskingHidesThePasswordField)
{
    struct Case {
        const char* name;
        std::string text;
        std::string label;
        std::string masked;  // the string as a message quoting it shows it
        std::string secret;  // in neither the label nor the masked string
    };
    const Case cases[] = {
        {"keywords", "host=/run/pg port=5433 dbname=plant user=op password=s3cret", "host=/run/pg port=5433 dbname=plant user=op",
         "host=/run/pg port=5433 dbname=plant user=op password=********", "s3cret"},
        {"quoted keyword value", "host=db.example dbname='plant one' password='it\\'s a secret'",
         "host=db.example dbname=plant one", "host=db.example dbname='plant one' password=********", "a secret"},
        {"URI with a percent-encoded password", "postgresql://op:s%40cr%20et@db.example:5433/plant?sslmode=disable",
         "host=db.example port=5433 dbname=plant user=op", "postgresql://op:********@db.example:5433/plant?sslmode=disable",
         "s%40cr%20et"},
        {"URI with the password as a parameter", "postgresql://op@db.example/plant?password=s3cret",
         "host=db.example dbname=plant user=op", "postgresql://op@db.example/plant?password=********", "s3cret"},
        {"URI without a password", "postgresql://op@/plant?host=/run/pg", "host=/run/pg dbname=plant user=op",
         "postgresql://op@/plant?host=/run/pg", ""},
        {"sslpassword", "host=db.example sslpassword=k3yphrase", "host=db.example", "host=db.example sslpassword=********",
         "k3yphrase"},
        // The user's name is the user's name, whatever the password is.
        {"a user named like the password", "host=h user=same password=same", "host=h user=same",
         "host=h user=same password=********", ""},
        {"nothing given", "", "(libpq defaults)", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionString target(c.text);
        EXPECT_TRUE(target.malformed().empty()) << target.malformed();
        EXPECT_EQ(target.label(), c.label);
        EXPECT_EQ(target.masked("cannot use " + c.text + " now"), "cannot use " + c.masked + " now");
        if (!c.secret.empty()) {
            EXPECT_EQ(target.label().find(c.secret), std::string::npos);
            EXPECT_EQ(target.masked(c.text).find(c.secret), std::string::npos);
        }
    }
}

TEST_F(PostgresConnectionStringTest, WordsHoldingThePasswordsLettersStayWhole)
{
    const struct {
        const char* name;
        std::string text;
        const char* environment;  // PGPASSWORD
    } cases[] = {
        {"password in the string", "host=h user=op password=pired", nullptr},
        {"password in a URI", "postgresql://op:pired@h/plant", nullptr},
        {"password in the environment", "host=h user=op", "pired"},
    };
    const std::string message = "timeout expired; server closed the connection unexpectedly";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cf::platform::set_environment("PGPASSWORD", c.environment);
        const ConnectionString target(c.text);
        EXPECT_EQ(target.masked(message), message);
        EXPECT_EQ(target.masked(message + ": " + target.label()), message + ": " + target.label());
        EXPECT_NE(target.label().find("user=op"), std::string::npos) << target.label();
    }
}

TEST_F(PostgresConnectionStringTest, AMalformedStringIsReportedWithItsQuotedPartsMasked)
{
    struct Case {
        const char* name;
        std::string text;
        std::string secret;
    };
    const Case cases[] = {
        {"unterminated quote", "host=h password='never closed", "never closed"},
        {"unknown keyword", "host=h pasword=typo3d", "typo3d"},
        {"broken URI", "postgresql://op:hunter22@[::1/plant", "hunter22"},
        {"no equals sign", "host=h password", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionString target(c.text);
        EXPECT_FALSE(target.malformed().empty());
        EXPECT_EQ(target.label(), "(malformed connection string)");
        if (!c.secret.empty()) {
            EXPECT_EQ(target.malformed().find(c.secret), std::string::npos) << target.malformed();
        }

        use_creation_string(c.text);
        trace->clear();
        const auto host = support::create_component();
        EXPECT_EQ(host->Initialize(Str(u"Plant1")), RESULT_FAIL);
        const auto lines = failure_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("CUserProfilePostgresSource::Load, server (malformed connection string): malformed "
                                "connection string"),
                  std::string::npos)
            << lines[0];
        if (!c.secret.empty()) {
            EXPECT_FALSE(in_any_line(c.secret));
        }
    }
}

TEST_F(PostgresConnectionStringTest, AnUnreachableServerFailsEveryCallAndEachCallTriesAgain)
{
    const std::string password = "TopSecret1";
    const struct {
        const char* name;
        std::string creation;
        const char* reason;
    } cases[] = {
#ifndef _WIN32
        // Windows hosts reach their servers over TCP only.
        {"socket folder missing", "host=/nonexistent-cf-socket-folder port=5999 user=op password=" + password,
         "No such file or directory"},
#endif
        {"URI to a closed loopback port", "postgresql://op:" + password + "@127.0.0.1:1/plant?connect_timeout=2",
         "Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_creation_string(c.creation);
        trace->clear();
        const auto host = support::create_component();
        EXPECT_EQ(host->Initialize(Str(u"Plant1")), RESULT_FAIL);
        // Nothing is kept from the failed attempt: the next call tries the server again.
        EXPECT_EQ(support::create_component()->Initialize(Str(u"Plant1")), RESULT_FAIL);

        const auto lines = failure_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("CUserProfilePostgresSource::Load"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("CUserProfilePostgresSource::Load"), std::string::npos) << lines[1];
        for (const auto& line : lines) {
            EXPECT_NE(line.find("user=op"), std::string::npos) << line;
            EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        }
        EXPECT_FALSE(in_any_line(password));
    }
}

TEST_F(PostgresConnectionStringTest, AFailureReasonHoldingThePasswordsLettersIsNotGarbled)
{
    const struct {
        const char* name;
        std::string creation;
        const char* environment;  // PGPASSWORD
    } cases[] = {
        {"the password in the URI", "postgresql://op:refused@127.0.0.1:1/plant?connect_timeout=2", nullptr},
        {"the password in the environment", "postgresql://op@127.0.0.1:1/plant?connect_timeout=2", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cf::platform::set_environment("PGPASSWORD", c.environment);
        use_creation_string(c.creation);
        trace->clear();
        EXPECT_EQ(support::create_component()->Initialize(Str(u"Plant1")), RESULT_FAIL);
        const auto lines = failure_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Connection refused"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(postgres_source::kMask), std::string::npos) << lines[0];
    }
}

}  // namespace
}  // namespace postgres_test

namespace postgres_test {
namespace {

using postgres_source::kAttempts;
using postgres_source::ServerError;
using postgres_source::with_retries;

TEST(PostgresRetryTest, OnlySerializationFailuresAndDeadlocksAreRunAgainABoundedNumberOfTimes)
{
    struct Case {
        const char* name;
        const char* sqlstate;
        bool lost;
        int failing_attempts;  // before the one that succeeds
        int expected_attempts;
        bool expected_thrown;
    };
    const Case cases[] = {
        {"serialization failure, then success", "40001", false, 2, 3, false},
        {"deadlock, then success", "40P01", false, 1, 2, false},
        {"deadlocks without end", "40P01", false, 1000, kAttempts, true},
        {"serialization failure on the last attempt", "40001", false, kAttempts - 1, kAttempts, false},
        {"unique violation", "23505", false, 1, 1, true},
        {"no state", "", false, 1, 1, true},
        {"serialization failure on a lost connection", "40001", true, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int attempts = 0;
        int retries_told = 0;
        bool thrown = false;
        try {
            with_retries(
                [&] {
                    if (++attempts <= c.failing_attempts) throw ServerError("refused", c.sqlstate, c.lost);
                },
                [&](const ServerError& error, int attempt) {
                    ++retries_told;
                    EXPECT_EQ(error.sqlstate(), c.sqlstate);
                    EXPECT_EQ(attempt, retries_told);
                });
        } catch (const ServerError& error) {
            thrown = true;
            EXPECT_EQ(error.sqlstate(), c.sqlstate);
        }
        EXPECT_EQ(attempts, c.expected_attempts);
        EXPECT_EQ(thrown, c.expected_thrown);
        EXPECT_EQ(retries_told, c.expected_attempts - 1);
    }
}

}  // namespace
}  // namespace postgres_test
