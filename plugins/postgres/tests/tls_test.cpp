// TLS to the test server, whose certificate a throw-away CA signed for the name localhost alone:
// verify-full with that CA connects and commits, another CA or another name fails saying why,
// and (Windows too) require works, which a libpq without TLS refuses. A connection that leaves
// the machine unencrypted is said once per process, at level 2; none on it or encrypted is.
#include <algorithm>
#include <cstdlib>

#include "plugins/postgres/tests/postgres_fixture.h"
#include "plugins/postgres/transport.h"

namespace postgres_test {
namespace {

using support::Str;

std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// `connection` with each keyword of `settings` set (an empty value leaves it out).
std::string with_keywords(std::string connection, const std::vector<std::pair<std::string, std::string>>& settings)
{
    for (const auto& [keyword, value] : settings) connection = with_keyword(connection, keyword, value);
    return connection;
}

class TlsTest : public PostgresSourceTest {
protected:
    void SetUp() override
    {
        PostgresSourceTest::SetUp();
        if (IsSkipped()) return;
        ca = variable("CF_TEST_POSTGRES_CA");
        other_ca = variable("CF_TEST_POSTGRES_OTHER_CA");
        port = variable("CF_TEST_POSTGRES_PORT");
        if (ca.empty() || port.empty()) GTEST_SKIP() << "the test server runs without TLS (no openssl program)";
    }

    // The plug-in's warnings of unencrypted connections traced so far.
    std::vector<std::string> unencrypted_warnings() const
    {
        std::vector<std::string> found;
        for (const auto& line : trace->lines())
            if (line.level == 2 && line.category == "Core/UserProfilePostgres" &&
                line.message.rfind(postgres_source::kUnencryptedWarning, 0) == 0)
                found.push_back(line.message);
        return found;
    }

    std::string ca, other_ca, port;
};

TEST_F(TlsTest, VerifyFullWithTheServersCaCommitsAndAWrongCaOrHostNameFailsSayingWhy)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> failure;  // parts of the Load failure line; none: it connects
    };
    const Case cases[] = {
        {"verify-full, the name localhost at 127.0.0.1, the CA that signed it",
         {{"host", "localhost"}, {"hostaddr", "127.0.0.1"}, {"sslmode", "verify-full"}, {"sslrootcert", ca}},
         {}},
        {"require: encrypted without a check, which needs a libpq with TLS",
         {{"host", "127.0.0.1"}, {"sslmode", "require"}},
         {}},
        {"verify-full with a CA that did not sign the certificate",
         {{"host", "localhost"}, {"hostaddr", "127.0.0.1"}, {"sslmode", "verify-full"}, {"sslrootcert", other_ca}},
         {"user=", "certificate verify failed"}},
        {"verify-full for a name that the certificate does not hold",
         {{"host", "127.0.0.1"}, {"sslmode", "verify-full"}, {"sslrootcert", ca}},
         {"user=", "does not match host name \"127.0.0.1\""}},
    };
    int committed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_creation_string(with_keywords(connection, c.settings) + " port=" + port);
        trace->clear();
        if (!c.failure.empty()) {
            host_with(u"Plant1", RESULT_FAIL);
            EXPECT_TRUE(failure_traced(c.failure)) << failure_lines();
            EXPECT_TRUE(nowhere_in_trace(password));
            continue;
        }
        Host host = host_with(u"Plant1");
        const std::u16string value = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + committed++));
        ASSERT_EQ(add(host, u"Plant1", u"alice", u"color", value), RESULT_OK);
        EXPECT_EQ(host->Commit(Str(u"Plant1")), RESULT_OK) << failure_lines();
        EXPECT_TRUE(source_failures().empty()) << failure_lines();
    }
    // Both that connected committed; nothing of a refused connection was stored.
    const auto stored_users = stored_context(u"plant1");
    ASSERT_TRUE(stored_users.has_value());
    EXPECT_TRUE(same_users({{u"alice", {{u"color", {u"v0", u"v1"}}}}}, *stored_users));
    EXPECT_TRUE(unencrypted_warnings().empty());
}

TEST_F(TlsTest, AnUnencryptedConnectionThatLeavesTheMachineIsSaidOnce)
{
    const std::string outer = variable("CF_TEST_POSTGRES_OUTER_ADDRESS");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        bool leaves = false;  // to the machine's network address
    };
    // First those that are not said; each one connects.
    const Case quiet[] = {
        {"the fixture's own (a Unix-domain socket; under Wine 127.0.0.1)", {}},
        {"127.0.0.1 without TLS", {{"host", "127.0.0.1"}, {"sslmode", "disable"}}},
        {"localhost without TLS", {{"host", "localhost"}, {"sslmode", "disable"}}},
        {"the machine's own network address with TLS", {{"host", outer}, {"sslmode", "require"}}, true},
    };
    for (const Case& c : quiet) {
        if (c.leaves && outer.empty()) continue;
        SCOPED_TRACE(c.name);
        use_creation_string(c.settings.empty() ? connection : with_keywords(connection, c.settings) + " port=" + port);
        Host host = host_with(u"Plant1");
        EXPECT_TRUE(source_failures().empty()) << failure_lines();
    }
    if (outer.empty()) GTEST_SKIP() << "this machine has no network address but loopback (the host forms: TransportTest)";

    // Two instances, two connections, one warning; it names the host but not the password.
    use_creation_string(with_keywords(connection, {{"host", outer}, {"sslmode", "disable"}}) + " port=" + port);
    Host first = host_with(u"Plant1");
    Host second = host_with(u"Plant2");
    const std::vector<std::string> warnings = unencrypted_warnings();
    ASSERT_EQ(warnings.size(), 1u) << failure_lines();
    EXPECT_NE(warnings[0].find("(host " + outer + ", port " + port + ")"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("sslmode=verify-full"), std::string::npos) << warnings[0];
    EXPECT_TRUE(nowhere_in_trace(password));
    // Said as a warning, not as a failure: both hosts work.
    ASSERT_EQ(add(first, u"Plant1", u"alice", u"color", u"blue"), RESULT_OK);
    EXPECT_EQ(first->Commit(Str(u"Plant1")), RESULT_OK);
}

}  // namespace
}  // namespace postgres_test
