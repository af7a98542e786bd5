// Password masking by field: only the value of a password field changes, in each form a
// connection string takes, and words that merely hold the password's letters stay whole.
#include <gtest/gtest.h>

#include <string>

#include "framework/text/password_mask.h"

namespace text_tests {
namespace {

using cf::text::holds_password;
using cf::text::mask_passwords;

TEST(PasswordMask, OnlyThePasswordFieldsValueIsReplaced)
{
    struct Case {
        const char* name;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        {"URI user information", "postgresql://op:s3cret@db.example:5433/plant",
         "postgresql://op:********@db.example:5433/plant"},
        {"URI with an '@' in the password", "postgres://op:p@ss@db/plant", "postgres://op:********@db/plant"},
        {"URI with several hosts", "postgresql://op:pw@h1:5432,h2:5433/plant?target_session_attrs=any",
         "postgresql://op:********@h1:5432,h2:5433/plant?target_session_attrs=any"},
        {"URI query parameter", "postgresql:///plant?host=/run/pg&password=pired&port=5433",
         "postgresql:///plant?host=/run/pg&password=********&port=5433"},
        {"URI query parameter percent-encoded", "postgresql://h/plant?pass%77ord=pired",
         "postgresql://h/plant?pass%77ord=********"},
        {"URI query sslpassword at the end", "postgresql://h/plant?sslpassword=k3y", "postgresql://h/plant?sslpassword=********"},
        {"keyword", "host=/run/pg password=s3cret dbname=plant", "host=/run/pg password=******** dbname=plant"},
        {"keyword with blanks around '='", "host=h password = s3cret user=op", "host=h password = ******** user=op"},
        {"quoted keyword", "host=h password='it\\'s a secret' user=op", "host=h password=******** user=op"},
        {"unterminated quote", "host=h password='never closed", "host=h password=********"},
        {"escaped blank", "password=a\\ b user=op", "password=******** user=op"},
        {"misspelt keyword", "host=h pasword=typo3d PASSWORD=UP pwd=x", "host=h pasword=******** PASSWORD=******** pwd=********"},
        {"a URI as the database name", "dbname=postgresql://op:pw@h/plant", "dbname=postgresql://op:********@h/plant"},
        {"inside a registration value", "/opt/up/userprofile_postgres.so|{4B9C1E6D}|postgresql://op:pw@h/plant",
         "/opt/up/userprofile_postgres.so|{4B9C1E6D}|postgresql://op:********@h/plant"},
        {"a missing '|' before the URI", "/opt/up/userprofile_postgres.so{4B9C1E6D}postgresql://op:pw@h/plant",
         "/opt/up/userprofile_postgres.so{4B9C1E6D}postgresql://op:********@h/plant"},
        {"a missing '|' before the keywords", "/opt/up/userprofile_postgres.so{4B9C1E6D}password=pw host=h",
         "/opt/up/userprofile_postgres.so{4B9C1E6D}password=******** host=h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask_passwords(c.text), c.masked);
        EXPECT_TRUE(holds_password(c.text));
        EXPECT_FALSE(holds_password(c.masked)) << "masking twice changes nothing more";
    }
}

TEST(PasswordMask, TextWithoutAPasswordFieldStaysWhole)
{
    const std::string texts[] = {
        "postgresql://op@db.example/plant",
        "postgresql://db.example:5433/plant?connect_timeout=2",
        "postgresql://op:@db/plant",  // an empty password gives none
        "host=h user=pired dbname=expired password=",
        "passfile=station.pgpass host=h",
        "timeout expired: password authentication failed for user \"pired\"",
        "/var/lib/profiles/profiles.db",
        "a@b: user:name",
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(mask_passwords(text), text);
        EXPECT_FALSE(holds_password(text));
    }
}

}  // namespace
}  // namespace text_tests
