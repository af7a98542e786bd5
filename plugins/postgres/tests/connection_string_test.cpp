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

TEST_F(PostgresConnectionStringTest, TheLabelNamesTheServerAndMaskingHidesEverySecret)
{
    struct Case {
        const char* name;
        std::string text;
        std::string label;
        std::vector<std::string> secrets;  // each must be masked out of a message holding it
    };
    const Case cases[] = {
        {"keywords", "host=/run/pg port=5433 dbname=plant user=op password=s3cret", "host=/run/pg port=5433 dbname=plant user=op",
         {"s3cret"}},
        {"quoted keyword value", "host=db.example dbname='plant one' password='it\\'s a secret'",
         "host=db.example dbname=plant one", {"it's a secret"}},
        {"URI with a percent-encoded password", "postgresql://op:s%40cr%20et@db.example:5433/plant?sslmode=disable",
         "host=db.example port=5433 dbname=plant user=op", {"s@cr et"}},
        {"URI without a password", "postgresql://op@/plant?host=/run/pg", "host=/run/pg dbname=plant user=op", {}},
        {"sslpassword", "host=db.example sslpassword=k3yphrase", "host=db.example", {"k3yphrase"}},
        {"a user named like the password", "host=h user=same password=same", "host=h user=********", {"same"}},
        {"nothing given", "", "(libpq defaults)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionString target(c.text);
        EXPECT_TRUE(target.malformed().empty()) << target.malformed();
        EXPECT_EQ(target.label(), c.label);
        for (const std::string& secret : c.secrets) {
            const std::string masked = target.masked("before " + secret + " middle " + secret + " after");
            EXPECT_EQ(masked, "before ******** middle ******** after");
            if (std::string(c.name) != "a user named like the password") {
                EXPECT_EQ(target.label().find(secret), std::string::npos);
            }
        }
    }

    // The environment's password too, whatever the string says.
    cf::platform::set_environment("PGPASSWORD", "fromTheEnvironment");
    EXPECT_EQ(ConnectionString("host=h").masked("x fromTheEnvironment y"), "x ******** y");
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
