// upctl serve over HTTP, as a browser's requests reach it: the token, the cookie and the Host
// check in front of everything, changes only by POST with the page's own token, and what the
// page asks for answered from the same host code as the other commands.
#include "tools/upctl/tests/serve_process.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>

namespace upctl_test {
namespace {

using nlohmann::json;

// A lone surrogate as upctl keeps it inside, and as a test compares it: the three bytes that
// UTF-8 would give the unit if it were allowed.
std::string lone(unsigned unit)
{
    // The top four bits go into the first byte and six into each of the others: 0xD800 gives ED A0
    // 80. This form fits units from 0x800 to 0xFFFF.
    return {static_cast<char>(0xE0 | (unit >> 12)), static_cast<char>(0x80 | ((unit >> 6) & 0x3F)),
            static_cast<char>(0x80 | (unit & 0x3F))};
}

// JSON as the server and export --json write it, read without losing a unit: the escape of a
// lone surrogate becomes lone(unit), where a strict parser would refuse it.
json exact(const std::string& text)
{
    static const std::string kStandIn = "\xEF\xB7\x90";  // U+FDD0, which no case of these tests holds
    const std::string strict =
        upctl_test::strict_json(text, [](const std::string& digits) { return "\\uFDD0" + digits; });
    const std::function<json(const json&)> back = [&](const json& value) -> json {
        if (value.is_string()) {
            std::string out = value.get<std::string>();
            for (auto at = out.find(kStandIn); at != std::string::npos; at = out.find(kStandIn, at))
                out.replace(at, kStandIn.size() + 4, lone(static_cast<unsigned>(std::stoul(out.substr(at + 3, 4), nullptr, 16))));
            return out;
        }
        if (value.is_array()) {
            json out = json::array();
            for (const json& element : value) out.push_back(back(element));
            return out;
        }
        if (value.is_object()) {
            json out = json::object();
            // Member names are rebuilt as well, so a user or key with a lone surrogate can be
            // looked up by lone().
            for (const auto& [name, member] : value.items()) out[back(json(name)).get<std::string>()] = back(member);
            return out;
        }
        return value;
    };
    // The false turns off exceptions: text that is not JSON gives a discarded value, which is
    // handed on as it is.
    const json parsed = json::parse(strict, nullptr, false);
    return parsed.is_discarded() ? parsed : back(parsed);
}

// A JSON text as the page's JSON.stringify writes it: the hex digits of an escape lower-cased.
std::string as_the_page_writes(std::string text)
{
    for (std::size_t at = 0; at + 1 < text.size();) {
        if (text[at] != '\\') {
            ++at;
            continue;
        }
        if (text[at + 1] == 'u')
            for (std::size_t i = at + 2; i < at + 6 && i < text.size(); ++i)
                text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        at += text[at + 1] == 'u' ? 6 : 2;
    }
    return text;
}

// Each test gets a store of its own with two users in the context Plant1. serve() then starts a
// server on it and logs in, leaving the results in client, session and csrf. get(), change() and
// with_token() rely on these, so serve() has to run first. run_upctl() works on the same store
// from a separate process, which is how the tests see what was really committed.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two runs make two commits, which the test of the recent commits counts as revisions 1
        // and 2. The capitals in Bob and Language are there to be folded: the tests find them
        // again as bob and language.
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "--context", "Plant1", "add", "alice", "color", "Blue", "Green"})));
        ASSERT_TRUE(succeeds(run_upctl({"--db", db, "--context", "Plant1", "add", "Bob", "Language", "de-DE"})));
    }

    // Starts the server and opens a session the way the printed address does.
    void serve(const Args& serve_args = {"--listen", "127.0.0.1:0"})
    {
        // With port 0 the system picks a free port, so the real one is known only from the address
        // the server prints.
        server = std::make_unique<RunningServer>(Args{"--db", db, "--context", "Plant1"}, serve_args, outputs.path().string());
        ASSERT_TRUE(server->started());
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(std::chrono::seconds(60));
        // A large upload to a server busy under Wine may not be read for a while.
        client->set_write_timeout(std::chrono::seconds(60));
        // Opening the printed address trades its token for a session cookie, and the 303 sends the
        // browser on to the page.
        const auto login = client->Get("/?token=" + server->token());
        ASSERT_TRUE(login);
        ASSERT_EQ(login->status, 303);
        const std::string cookie = login->get_header_value("Set-Cookie");
        // Only the name and value before the first semicolon are sent back. The rest, such as
        // HttpOnly and SameSite, is meant for the browser.
        session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
        const auto answer = client->Get("/api/session", session);
        ASSERT_TRUE(answer);
        // A change has to carry this token in a header besides the cookie. A foreign page can make
        // a browser send the cookie but cannot read this answer to learn the token.
        csrf = json::parse(answer->body)["token"].get<std::string>();
    }

    // Returns a copy, so a test can add or replace headers without spoiling session for the
    // requests after it.
    httplib::Headers with_token() const
    {
        httplib::Headers headers = session;
        headers.emplace("X-Upctl-Token", csrf);
        return headers;
    }

    // The status is compared but the body is parsed whatever it was, so a test can expect a 404
    // and read its error. A body that is not JSON comes back discarded instead of throwing.
    json get(const std::string& path, int status = 200)
    {
        const auto answer = client->Get(path, session);
        // The ASSERT macros return without a value and do not compile in a function that has a
        // result, so the failure is added by hand and a null JSON returned.
        if (!answer) {
            ADD_FAILURE() << "no answer to " << path;
            return {};
        }
        EXPECT_EQ(answer->status, status) << path << ": " << answer->body;
        return json::parse(answer->body, nullptr, false);
    }

    // A change as the page posts it; the answer's JSON.
    json change(const json& body, int status = 200)
    {
        // dump() throws on text that is not valid UTF-8, and the bytes of lone() are not. Changes
        // with such names or values are therefore posted as ready-made text, not through this
        // function.
        const auto answer = client->Post("/api/change", with_token(), body.dump(), "application/json");
        if (!answer) {
            ADD_FAILURE() << "no answer to " << body.dump();
            return {};
        }
        EXPECT_EQ(answer->status, status) << body.dump() << ": " << answer->body;
        return json::parse(answer->body, nullptr, false);
    }

    // The order of the members matters. db and file are initialised from folder, so it has to
    // stand above them. Destruction runs the other way, so server ends its process before outputs
    // and folder are destroyed.
    TempFolder folder;
    TempFolder outputs;
    std::string db = folder.file("profiles.db");
    std::string file = folder.file("backup.json");
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<httplib::Client> client;
    httplib::Headers session;
    std::string csrf;
};

// Follows the login step by step, then checks the page it leads to: the cookie's attributes, the
// content policy, and that the page and its script keep to that policy.
TEST_F(ServeTest, ThePrintedAddressIsLoopbackWithATokenThatBuysAStrictCookie)
{
    serve();
    // rfind from position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(server->url().rfind("http://127.0.0.1:", 0), 0u) << server->url();
    EXPECT_EQ(server->token().size(), 64u);
    // serve() has used this token once already; opening the address a second time must work as
    // well.
    const auto login = client->Get("/?token=" + server->token());
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303);
    EXPECT_EQ(login->get_header_value("Location"), "/");  // the token leaves the address bar
    const std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find(server->token()), std::string::npos) << "the cookie is a session of its own";

    const auto page = client->Get("/", session);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const std::string policy = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    // The common part of 'unsafe-inline' and 'unsafe-eval', so either of them fails the test.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    // No script or style in the page itself: the policy would refuse it.
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    // Left open at the end, so a style tag with attributes is found too. The check for a script
    // tag matches only one without attributes, since loading a script by src is what the policy
    // allows.
    EXPECT_EQ(page->body.find("<style"), std::string::npos);
    EXPECT_EQ(page->body.find(" style="), std::string::npos);
    // Finds event attributes such as onclick=: a blank, "on", at least one lower-case letter and
    // then an equals sign. Ordinary text such as " on the" or " one " has no equals sign there and
    // passes.
    for (std::size_t at = page->body.find(" on"); at != std::string::npos; at = page->body.find(" on", at + 1)) {
        std::size_t end = at + 3;
        while (end < page->body.size() && page->body[end] >= 'a' && page->body[end] <= 'z') ++end;
        EXPECT_FALSE(end > at + 3 && end < page->body.size() && page->body[end] == '=') << "an event attribute at " << at;
    }
    for (const char* path : {"/app.js", "/app.css"}) {
        const auto served = client->Get(path, session);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200) << path;
    }
    const auto js = client->Get("/app.js", session);
    EXPECT_EQ(js->body.find("innerHTML"), std::string::npos) << "store texts go in as text only";
    EXPECT_EQ(js->body.find("insertAdjacentHTML"), std::string::npos);
}

// Every request here must end in a 403, and the read of alice's colours after the loop shows that
// none of the posted removals took effect.
TEST_F(ServeTest, RequestsWithoutTheSessionOrFromElsewhereAreRefused)
{
    serve();
    const std::string port = std::to_string(server->port());
    struct Case {
        const char* what;
        std::string method, path;
        httplib::Headers headers;
    };
    const httplib::Headers no_session;
    // Each of the header sets from here on differs from a good one in a single point, so a 403
    // leads straight to the check for that point.
    httplib::Headers rebound = session;
    // Headers is a multimap, where emplace adds a second entry rather than replacing the first.
    // The erase ensures that only the new Host is sent.
    rebound.erase("Host");
    rebound.emplace("Host", "attacker.example:" + port);
    httplib::Headers foreign_origin = with_token();
    foreign_origin.emplace("Origin", "http://attacker.example");
    httplib::Headers cross_site = with_token();
    cross_site.emplace("Sec-Fetch-Site", "cross-site");
    httplib::Headers wrong_token = session;
    wrong_token.emplace("X-Upctl-Token", std::string(64, '0'));
    const httplib::Headers made_up = {{"Cookie", "upctl_session=" + std::string(64, 'a')}};
    const std::vector<Case> cases = {
        {"the page without a session", "GET", "/", no_session},
        {"the users without a session", "GET", "/api/users", no_session},
        {"the export without a session", "GET", "/api/export", no_session},
        {"the events without a session", "GET", "/api/events", no_session},
        {"a session cookie that was never given out", "GET", "/api/users", made_up},
        {"a wrong token in the address", "GET", "/?token=" + std::string(64, '0'), no_session},
        {"a rebound host name", "GET", "/api/users", rebound},
        {"a change without the page's token", "POST", "/api/change", session},
        {"a change with a wrong token", "POST", "/api/change", wrong_token},
        {"a change from another origin", "POST", "/api/change", foreign_origin},
        {"a change a cross-site page sent", "POST", "/api/change", cross_site},
        {"an import without the page's token", "POST", "/api/import", session},
        {"a change by another method", "PUT", "/api/change", with_token()},
        {"a change without a session", "POST", "/api/change", no_session},
    };
    // For /api/change this is a valid change. If one of the checks let it through, alice would be
    // gone and the read below would fail.
    const std::string body = json{{"op", "remove-user"}, {"user", "alice"}}.dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Result answer = c.method == "GET"    ? client->Get(c.path, c.headers)
                                 : c.method == "POST" ? client->Post(c.path, c.headers, body, "application/json")
                                                      : client->Put(c.path, c.headers, body, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403) << answer->body;
        // Without this header a browser keeps the answer from a script of another origin. A
        // refusal must not hand out a session either.
        EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin"));
        EXPECT_FALSE(answer->has_header("Set-Cookie"));
    }
    // Nothing of it changed the store.
    EXPECT_TRUE(prints_lines(run_upctl({"--db", db, "--context", "Plant1", "read", "alice", "color"}), {"Blue", "Green"}));
    // A request that asks for cross-origin access gets no such permission.
    const auto preflight = client->Options("/api/change", {{"Origin", "http://attacker.example"},
                                                            {"Access-Control-Request-Method", "POST"}});
    // A browser sends the real request only if this answer permits the origin. The missing header
    // is what counts, so the status is not checked.
    ASSERT_TRUE(preflight);
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
}

// The query is matched against parts of user names and of key names. The total counts all matches,
// while limit and offset choose the ones that are listed.
TEST_F(ServeTest, SearchFindsPartsOfUserAndKeyNamesFoldedAndPagesThroughThem)
{
    std::string many;
    // Counting from 1000 keeps all numbers at four digits, so the order of names is the order of
    // numbers. i % 7 spreads the users over key0 to key6.
    for (int i = 0; i < 120; ++i) many += "add user" + std::to_string(1000 + i) + " key" + std::to_string(i % 7) + " v\n";
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "--context", "Plant1", "shell"}, many)));
    serve();
    struct Case {
        std::string query;
        std::size_t total;
        std::vector<std::string> first;
    };
    // The empty query finds all 120 users plus alice and bob. USER105 fits user1050 to user1059,
    // which is ten. key6 belongs to i = 6, 13 and so on up to 118, which is 17 users.
    const std::vector<Case> cases = {
        {"", 122, {"alice", "bob", "user1000"}},
        {"ALI", 1, {"alice"}},
        {"languag", 1, {"bob"}},  // a part of a key's name
        {"USER105", 10, {"user1050", "user1051", "user1052"}},
        {"key6", 17, {"user1006", "user1013", "user1020"}},
        {"nobody", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The context was created as Plant1 and is asked for as plant1, so its name is folded like
        // those of the users.
        const json page = get("/api/users?context=plant1&limit=3&q=" + httplib::detail::encode_query_param(c.query));
        EXPECT_EQ(page["total"], c.total);
        std::vector<std::string> names;
        for (const json& user : page["users"]) names.push_back(user["name"]);
        EXPECT_EQ(names, c.first);
    }
    // Offset 120 of 122 leaves two users, fewer than the limit: user1118 and user1119. Without a
    // context in the address the one given to the server applies.
    const json later = get("/api/users?offset=120&limit=50");
    EXPECT_EQ(later["total"], 122u);
    ASSERT_EQ(later["users"].size(), 2u);
    EXPECT_EQ(later["users"][1]["name"], "user1119");
    EXPECT_EQ(later["users"][1]["keys"], 1u);
}

// The values hold markup, quotes, letters beyond ASCII and blanks at both ends. All of it must
// come back as it was stored, since the JSON is data and not yet part of a page.
TEST_F(ServeTest, AProfileIsShownExactlyAndAMissingUserNamesWhatIsMissing)
{
    const std::string hostile = "<img src=x onerror=alert(1)>";
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "--context", "Plant1", "add", "alice", "note", hostile, "Grüße \"quoted\"", " two  blanks "})));
    serve();
    const json profile = get("/api/user?user=ALICE");
    EXPECT_EQ(profile["user"], "alice");
    // The values come in order, not as they were added: the blank is 0x20, < is 0x3C and G is
    // 0x47.
    EXPECT_EQ(profile["keys"], json::parse(R"([{"key": "color", "values": ["Blue", "Green"]},
        {"key": "note", "values": [" two  blanks ", "<img src=x onerror=alert(1)>", "Grüße \"quoted\""]}])"));
    const json missing = get("/api/user?user=nobody", 404);
    EXPECT_EQ(missing["error"], "not found (0x8000001C): user nobody");
}

// Takes text that strict UTF-8 cannot hold through each operation: import, listing, export,
// remove, set, edit and removal of a user. Values and names that differ in a single unit must stay
// apart all the way.
TEST_F(ServeTest, UnitsWithoutACharacterAreListedRemovedSetAndEditedExactly)
{
    struct Case {
        const char* what;
        std::string written;  // the JSON string as export --json writes it
        std::string units;    // as upctl keeps it
    };
    // The last cases are look-alikes. U+FFFD is what a lossy conversion would make of a lone
    // surrogate, and the six characters of an escape are plain text that must not be read as one.
    const std::vector<Case> cases = {
        {"a lone high surrogate inside", R"("a\uD800b")", "a" + lone(0xD800) + "b"},
        {"another lone high surrogate", R"("a\uD801b")", "a" + lone(0xD801) + "b"},
        {"a lone low surrogate alone", R"("\uDC00")", lone(0xDC00)},
        {"a high surrogate at the end", R"("x\uDBFF")", "x" + lone(0xDBFF)},
        {"a pair the wrong way round", R"("\uDE00\uD83D")", lone(0xDE00) + lone(0xD83D)},
        {"a pair, which is one character", "\"\U0001F600\"", "\U0001F600"},
        {"the replacement character itself", "\"\uFFFD\"", "\uFFFD"},
        {"control characters", R"("bell\u0007tab\t")", "bell\atab\t"},
        {"the six characters of an escape", R"("\\uD800")", "\\uD800"},
    };
    std::string values;
    for (const Case& c : cases) values += (values.empty() ? "" : ",") + c.written;
    // Besides the user with all the values there are two whose names differ only in the last unit,
    // D800 and D801. Both have the same key, with x for the one and y for the other, so mixing up
    // the names would show in the values.
    write_file(file, R"({"context": "Plant1", "users": {"units": {"v": [)" + values + R"(]},
        "u\uD800": {"k\uDFFF": ["x"]}, "u\uD801": {"k\uDFFF": ["y"]}}})");
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "import", file})));
    serve();
    // Reads through a separate process, so the comparison is with what was committed and not with
    // what the server holds in memory.
    const auto stored = [&] {
        const Finished run = run_upctl({"--db", db, "--context", "Plant1", "export", "--json"});
        EXPECT_TRUE(succeeds(run));
        return exact(run.out)["users"];
    };
    // Works on a copy. The order of the values is left out of these comparisons; only their exact
    // set counts.
    const auto sorted = [](std::vector<std::string> texts) {
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    std::vector<std::string> all;
    for (const Case& c : cases) all.push_back(c.units);

    // Listed as export --json writes them, unit for unit.
    const auto profile = client->Get("/api/user?user=units", session);
    ASSERT_TRUE(profile);
    ASSERT_EQ(profile->status, 200) << profile->body;
    // Searches the raw body, because a parsed value no longer shows how an escape was spelled.
    for (const Case& c : cases) EXPECT_NE(profile->body.find(c.written), std::string::npos) << c.what << ": " << profile->body;
    const json keys = exact(profile->body)["keys"];
    ASSERT_EQ(keys.size(), 1u) << profile->body;
    EXPECT_EQ(sorted(keys[0]["values"].get<std::vector<std::string>>()), sorted(all));

    // Users and keys by such names: listed, opened by the name's own bytes in the address.
    const auto list = client->Get("/api/users", session);
    ASSERT_TRUE(list);
    const json listed = exact(list->body);
    std::vector<std::string> names;
    for (const json& user : listed["users"]) names.push_back(user["name"]);
    // In the order of the folded names' units.
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "units", "u" + lone(0xD800), "u" + lone(0xD801)})) << list->body;
    // The address carries the bytes of lone() percent-encoded: the unit D801 goes out as
    // %ED%A0%81.
    const json named = exact(client->Get("/api/user?user=" + httplib::detail::encode_query_param("u" + lone(0xD801)), session)->body);
    EXPECT_EQ(named.value("user", ""), "u" + lone(0xD801));
    EXPECT_EQ(named["keys"][0].value("key", ""), "k" + lone(0xDFFF));
    EXPECT_EQ(named["keys"][0]["values"].get<std::vector<std::string>>(), std::vector<std::string>{"y"});
    const auto exported = client->Get("/api/export", session);
    ASSERT_TRUE(exported);
    EXPECT_TRUE(exact(exported->body)["users"] == stored()) << "the page's export is export --json's";

    // Removed one by one: exactly that value goes, a look-alike or a neighbour stays.
    std::vector<std::string> left = all;
    // The whole remainder is compared after each step, so a removal that took a look-alike along
    // fails at the case that caused it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = R"({"op":"remove","user":"units","key":"v","values":[)" + as_the_page_writes(c.written) + "]}";
        const auto removed = client->Post("/api/change", with_token(), body, "application/json");
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->status, 200) << removed->body;
        // The search cannot miss: left starts with the units of every case, and no two cases share
        // them.
        left.erase(std::find(left.begin(), left.end(), c.units));
        const json now = stored();  // the key stays, without values, once the last one goes
        EXPECT_EQ(sorted(now["units"]["v"].get<std::vector<std::string>>()), sorted(left));
    }
    // The request names the user ending in D800, whose key holds x. Only the user ending in D801
    // has y, so a 200 would mean that the two were taken for one.
    const auto gone = client->Post("/api/change", with_token(), R"({"op":"remove","user":"u\ud800","key":"k\udfff","values":["y"]})",
                                   "application/json");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404) << "y is the other user's value: " << gone->body;

    // Set, all at once, and edited: the one value changes into the other unit.
    std::string set = R"({"op":"set","user":"u\ud800","key":"k\udfff","values":[)";
    // The set replaces x by the values of all cases in a single change, with the escapes in the
    // page's lower-case spelling.
    for (std::size_t i = 0; i < cases.size(); ++i) set += (i == 0 ? "" : ",") + as_the_page_writes(cases[i].written);
    const auto made = client->Post("/api/change", with_token(), set + "]}", "application/json");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 200) << made->body;
    const std::string user = "u" + lone(0xD800), key = "k" + lone(0xDFFF);
    EXPECT_EQ(sorted(stored()[user][key].get<std::vector<std::string>>()), sorted(all));
    const auto edited = client->Post("/api/change", with_token(),
                                     R"({"op":"edit","user":"u\ud800","key":"k\udfff","value":"\udc00","to":"\udc01"})", "application/json");
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->status, 200) << edited->body;
    // The expected result is the full list with one entry exchanged, so the value DE00 DE3D's
    // neighbours and all others must be untouched.
    std::vector<std::string> after = all;
    *std::find(after.begin(), after.end(), lone(0xDC00)) = lone(0xDC01);
    EXPECT_EQ(sorted(stored()[user][key].get<std::vector<std::string>>()), sorted(after));
    // The other user of a name one unit apart is as it was, and goes by its own name.
    EXPECT_TRUE(stored()["u" + lone(0xD801)] == json({{key, {"y"}}}));
    // The counterpart of the failed removal above: this time the user ending in D801 goes, and the
    // one ending in D800 has to stay.
    const auto removed = client->Post("/api/change", with_token(), R"({"op":"remove-user","user":"u\ud801"})", "application/json");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200) << removed->body;
    EXPECT_FALSE(stored().contains("u" + lone(0xD801)));
    EXPECT_TRUE(stored().contains(user));
}

// An edit replaces one value by another in a single step. When it is refused, the old value must
// still be there.
TEST_F(ServeTest, AnEditChangesOneValueAndAFailureChangesNothing)
{
    serve();
    struct Case {
        json change;
        int status;
        std::string error;  // empty: succeeds
    };
    // The cases run in order on one store. The first turns Blue into Teal, so the third no longer
    // finds Blue. The second changes Teal into itself and succeeds. The last two lack a usable
    // "to", once missing and once a number.
    const std::vector<Case> cases = {
        {{{"op", "edit"}, {"user", "ALICE"}, {"key", "Color"}, {"value", "Blue"}, {"to", "Teal"}}, 200, ""},
        {{{"op", "edit"}, {"user", "alice"}, {"key", "color"}, {"value", "Teal"}, {"to", "Teal"}}, 200, ""},
        {{{"op", "edit"}, {"user", "alice"}, {"key", "color"}, {"value", "Blue"}, {"to", "Red"}}, 404,
         "not found (0x8000001C): value Blue of key color of user alice"},
        {{{"op", "edit"}, {"user", "nobody"}, {"key", "color"}, {"value", "Blue"}, {"to", "Red"}}, 404,
         "not found (0x8000001C): user nobody"},
        {{{"op", "edit"}, {"user", "alice"}, {"key", "color"}, {"value", "Green"}}, 400,
         "invalid argument (0x80000004): an edit needs the \"value\" it changes and the text it changes \"to\""},
        {{{"op", "edit"}, {"user", "alice"}, {"key", "color"}, {"value", "Green"}, {"to", 7}}, 400,
         "invalid argument (0x80000004): an edit needs the \"value\" it changes and the text it changes \"to\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change.dump());
        const json answer = change(c.change, c.status);
        if (c.status == 200) EXPECT_EQ(answer, json({{"ok", true}}));
        else EXPECT_EQ(answer["error"], c.error);
    }
    // Only the first edit shows. Teal stands behind Green although it took the place of the first
    // value, and the four refused edits left no trace.
    EXPECT_EQ(exported_users(db, "Plant1"), json::parse(R"({"alice": {"color": ["Green", "Teal"]}, "bob": {"language": ["de-DE"]}})"));
}

// Reads the history after three commits, two by separate upctl runs in SetUp() and one by the
// server, and expects a writer of the same form for both kinds.
TEST_F(ServeTest, RecentCommitsNameTheirWriterTimeAndUsersNewestFirst)
{
    serve();
    ASSERT_EQ(change({{"op", "remove-user"}, {"user", "alice"}}).is_discarded(), false);
    // Asks for the context in capitals; the answer gives the name as it was created. Of the three
    // commits last=2 leaves out the oldest, the one that added alice.
    const json history = get("/api/commits?context=PLANT1&last=2");
    EXPECT_EQ(history["context"], "Plant1");
    EXPECT_EQ(history["revision"], 3);
    EXPECT_EQ(history["pruned"], false);
    ASSERT_EQ(history["commits"].size(), 2u) << history.dump();
    EXPECT_EQ(history["commits"][0]["revision"], 3);
    EXPECT_EQ(history["commits"][0]["users"], json::array({"alice"}));
    EXPECT_EQ(history["commits"][1]["users"], json::array({"bob"}));
    for (const json& commit : history["commits"]) {
        const std::string writer = commit["writer"];
        EXPECT_NE(writer.find('@'), std::string::npos) << writer;
        EXPECT_NE(writer.find(" upctl"), std::string::npos) << writer;
        EXPECT_EQ(commit["time"].get<std::string>().size(), 24u) << commit.dump();
    }
    // A context that does not exist has an empty history and status 200, unlike a missing user,
    // which gives a 404.
    EXPECT_EQ(get("/api/commits?context=never")["commits"], json::array());
}

// Runs each kind of change through the page's address and compares the errors word for word, then
// checks the store from outside the server.
TEST_F(ServeTest, EachChangeIsCommittedAtOnceAndAFailureSaysWhy)
{
    serve();
    struct Case {
        json change;
        int status;
        std::string error;  // empty: succeeds
    };
    // The cases build on each other: carol gets 10 and 12 and then loses 10. An add creates what
    // it needs, while a set works only on a key that exists, which is why shape gives a 404. The
    // last two are a change of an unknown kind and a body that is not an object.
    const std::vector<Case> cases = {
        {{{"op", "add"}, {"user", "Carol"}, {"key", "Size"}, {"values", {"10", "12"}}}, 200, ""},
        {{{"op", "set"}, {"user", "alice"}, {"key", "color"}, {"values", {"Red"}}}, 200, ""},
        {{{"op", "remove"}, {"user", "carol"}, {"key", "size"}, {"values", {"10"}}}, 200, ""},
        {{{"op", "remove-key"}, {"user", "bob"}, {"key", "language"}}, 200, ""},
        {{{"op", "set"}, {"user", "alice"}, {"key", "shape"}, {"values", {"x"}}}, 404,
         "not found (0x8000001C): key shape of user alice"},
        {{{"op", "remove"}, {"user", "alice"}, {"key", "color"}, {"values", {"Blue"}}}, 404,
         "not found (0x8000001C): value Blue of key color of user alice"},
        {{{"op", "remove-user"}, {"user", "nobody"}}, 404, "not found (0x8000001C): user nobody"},
        {{{"op", "add"}, {"user", ""}, {"key", "k"}, {"values", {"v"}}}, 400,
         "invalid argument (0x80000004): the user name is empty"},
        {{{"op", "add"}, {"user", "u"}, {"key", "k"}}, 400,
         "invalid argument (0x80000004): the change needs at least one value"},
        {{{"op", "add"}, {"user", "u"}, {"key", "k"}, {"values", "v"}}, 400,
         "invalid argument (0x80000004): \"values\" is a list of texts"},
        {{{"op", "drop"}, {"user", "u"}}, 400, ""},
        {json::array({1, 2}), 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change.dump());
        const json answer = change(c.change, c.status);
        // With a 400, an empty error in the table means that the wording is left open and only the
        // presence of an error is checked.
        if (c.status == 200) EXPECT_EQ(answer, json({{"ok", true}}));
        else if (!c.error.empty()) EXPECT_EQ(answer["error"], c.error);
        else EXPECT_TRUE(answer.contains("error"));
    }
    // Posted directly, since change() can send only well-formed JSON.
    const auto not_json = client->Post("/api/change", with_token(), "{not json", "application/json");
    ASSERT_TRUE(not_json);
    EXPECT_EQ(not_json->status, 400);
    // Another process reads what the page committed.
    EXPECT_EQ(exported_users(db, "Plant1"), json::parse(R"({"alice": {"color": ["Red"]}, "carol": {"size": ["12"]}})"));
    // Now the other way round: another process commits while the server runs, and the server's
    // next change has to work on the store as it then is.
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "--context", "Plant1", "remove-user", "carol"})));
    EXPECT_EQ(change({{"op", "remove-user"}, {"user", "alice"}}), json({{"ok", true}}));
    EXPECT_EQ(exported_users(db, "Plant1"), json::object());
}

// Sends one export through both ways of importing, by command into a second store and by the page
// into the first, and compares the stores after each.
TEST_F(ServeTest, TheExportIsTheFileThatExportJsonWritesAndImportsBack)
{
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "--context", "Plant1", "add", "alice", "note", "<b>x</b>"})));
    serve();
    const auto exported = client->Get("/api/export", session);
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->status, 200);
    EXPECT_EQ(exported->get_header_value("Content-Disposition"), "attachment; filename=\"Plant1.json\"");
    const Finished by_command = run_upctl({"--db", db, "--context", "Plant1", "export", "--json"});
    ASSERT_TRUE(succeeds(by_command));
    // Both texts are parsed first, so a difference in white space or line ends would not count.
    EXPECT_EQ(json::parse(exported->body), json::parse(by_command.out));

    // Into another store by upctl import, and back into this one by the page.
    const std::string other = folder.file("other.db");
    write_file(file, exported->body);
    ASSERT_TRUE(succeeds(run_upctl({"--db", other, "import", file})));
    EXPECT_EQ(exported_users(other, "Plant1"), exported_users(db, "Plant1"));
    // With dave added and bob removed, the second store's export tells the two kinds of import
    // apart: replace=0 brings dave and keeps bob, replace=1 brings dave and drops bob.
    ASSERT_TRUE(succeeds(run_upctl({"--db", other, "--context", "Plant1", "add", "dave", "k", "v"})));
    ASSERT_TRUE(succeeds(run_upctl({"--db", other, "--context", "Plant1", "remove-user", "bob"})));
    const Finished changed = run_upctl({"--db", other, "--context", "Plant1", "export", "--json"});
    const auto imported = client->Post("/api/import?replace=0", with_token(), changed.out, "application/json");
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->status, 200) << imported->body;
    EXPECT_EQ(exported_users(db, "Plant1")["dave"], json::parse(R"({"k": ["v"]})"));
    EXPECT_TRUE(exported_users(db, "Plant1").contains("bob")) << "without replace the others stay";
    const auto replaced = client->Post("/api/import?replace=1", with_token(), changed.out, "application/json");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->status, 200) << replaced->body;
    EXPECT_EQ(exported_users(db, "Plant1"), exported_users(other, "Plant1"));
    // alice and dave. The server itself must answer with the new list, not with one it had before
    // the import.
    EXPECT_EQ(get("/api/users")["total"], 2u) << "the list follows the import";
}

// Each body is refused with a 400 and, for the first one, the exact reason. The store is checked
// at the end for anything that slipped in.
TEST_F(ServeTest, AnImportIsRefusedAsUpctlImportRefusesIt)
{
    serve();
    struct Case {
        const char* what;
        std::string path, body;
        std::string error_start;
    };
    // Eve and EVE fold to the same name, so the file would give one user twice. The text export is
    // the readable form of the data, which only looks like something to import.
    const std::vector<Case> cases = {
        {"another context", "/api/import", R"({"context": "Plant2", "users": {"x": {"k": ["v"]}}})",
         "invalid argument (0x80000004): the file holds context \"Plant2\", not \"Plant1\""},
        {"two spellings of one name", "/api/import", R"({"users": {"Eve": {"k": ["v"]}, "EVE": {"k": ["w"]}}})",
         "invalid argument (0x80000004): "},
        {"not JSON", "/api/import", "users: none", "invalid argument (0x80000004): "},
        {"a text export", "/api/import", "alice\n  color\n    Blue\n", "invalid argument (0x80000004): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = client->Post(c.path, with_token(), c.body, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        const std::string error = json::parse(answer->body)["error"];
        // Only the start is compared. Where the table ends after the code, the rest of the message
        // is left open.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    }
    // "into" takes another context's file.
    const auto into = client->Post("/api/import?into=1", with_token(), cases[0].body, "application/json");
    // The same body that was refused in the first case: into=1 alone makes the difference.
    ASSERT_TRUE(into);
    EXPECT_EQ(into->status, 200) << into->body;
    EXPECT_EQ(exported_users(db, "Plant1")["x"], json::parse(R"({"k": ["v"]})"));
    // The file with two spellings was refused as a whole, so not even the first of them was
    // stored.
    EXPECT_FALSE(exported_users(db, "Plant1").contains("eve"));
}

TEST_F(ServeTest, AnUploadLeavesNothingInTheTemporaryFolderAndCompactAnswers)
{
    // The server's temporary folder is one of the test's own.
    TempFolder temporary;
#ifdef _WIN32
    ::_putenv_s("TMP", temporary.path().string().c_str());
    ::_putenv_s("TEMP", temporary.path().string().c_str());
#else
    ::setenv("TMPDIR", temporary.path().string().c_str(), 1);
#endif
    // The child gets its environment when it starts, so the variables have to be set before this.
    serve();
    const auto good = client->Post("/api/import", with_token(), R"({"users": {"eve": {"k": ["v"]}}})", "application/json");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200) << good->body;
    // Valid JSON, but not an export. With one upload that succeeds and one that fails, both ways
    // out have to clear up behind them.
    const auto bad = client->Post("/api/import", with_token(), "[]", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << bad->body;
    // Only names with the server's own prefix count; other files in the folder do not fail the
    // test.
    for (const auto& entry : std::filesystem::directory_iterator(temporary.path()))
        EXPECT_NE(entry.path().filename().string().rfind("upctl-serve-", 0), 0u) << entry.path();
    const auto compacted = client->Post("/api/compact", with_token(), "{}", "application/json");
    ASSERT_TRUE(compacted);
    EXPECT_EQ(compacted->status, 200) << compacted->body;
    // The user imported before the compaction must still be there after it.
    EXPECT_EQ(exported_users(db, "Plant1")["eve"], json::parse(R"({"k": ["v"]})"));
}

// The limit lies somewhere between the two sizes tried here: about 10 MB must pass and 65 MiB must
// not.
TEST_F(ServeTest, ALargeUploadIsImportedAndOneBeyondTheLimitRefused)
{
    serve();
    // About 10 MB: 40,000 users with a value of 250 bytes each.
    json users = json::object();
    // i % 26 runs through the letters a to z, so neighbouring users have different values.
    for (int i = 0; i < 40000; ++i) users["u" + std::to_string(i)] = {{"k", {std::string(250, 'a' + i % 26)}}};
    const std::string body = json{{"context", "Plant1"}, {"users", users}}.dump();
    // 10u << 20 is 10,485,760. The values alone make 10,000,000 bytes; names, quotes and brackets
    // add the rest.
    ASSERT_GT(body.size(), 10u << 20);
    const auto imported = client->Post("/api/import", with_token(), body, "application/json");
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->status, 200) << imported->body;
    EXPECT_EQ(get("/api/users?q=u39999")["total"], 1u);
    // Without replace the import adds to what is there: 40,000 users plus alice and bob.
    EXPECT_EQ(exported_users(db, "Plant1").size(), 40002u);

    // Blanks will do, since the size decides before the content is looked at.
    const std::string too_long(65u << 20, ' ');
    const auto refused = client->Post("/api/import", with_token(), too_long, "application/json");
    // The server answers 413 as soon as it has the headers and closes the connection: a client
    // still sending the body may meet the closed connection before it reads that answer (so it
    // goes under Wine on a busy machine). Either way the body is refused unread.
    if (refused) {
        EXPECT_EQ(refused->status, 413);
    } else {
        EXPECT_TRUE(refused.error() == httplib::Error::Write || refused.error() == httplib::Error::Read)
            << httplib::to_string(refused.error());
    }
    EXPECT_EQ(get("/api/users")["total"], 40002u) << "the server goes on";
}

// Keeps an event stream open in a second thread while commits arrive from other processes and from
// the page, and waits for each to be told.
TEST_F(ServeTest, AnotherProcessCommitReachesAnOpenEventStream)
{
    serve();
    // The reader thread appends to received while holds() searches it, so both take this lock.
    std::mutex lock;
    std::string received;
    std::atomic<bool> done{false};
    // The stream occupies its connection for the whole test, so it gets a client of its own and
    // the other one stays free for requests.
    httplib::Client events("127.0.0.1", server->port());
    std::thread reader([&] {
        (void)events.Get("/api/events", session, [&](const char* data, std::size_t size) {
            const std::lock_guard<std::mutex> guard(lock);
            received.append(data, size);
            // Returning false ends the request, but this is asked only when data arrives. On a
            // silent stream it takes the stop() at the end of the test.
            return !done.load();
        });
    });
    // Looks up to 3000 times, 20 ms apart, which is at least a minute. It searches everything
    // received so far, so an event that came before the call is found too.
    const auto holds = [&](const std::string& text) {
        for (int i = 0; i < 3000; ++i) {
            {
                // The inner block gives the lock back before the sleep; otherwise the reader could
                // hardly append.
                const std::lock_guard<std::mutex> guard(lock);
                if (received.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    // Waiting for the greeting makes sure that the stream is open before the first commit, whose
    // event could otherwise be missed.
    EXPECT_TRUE(holds("event: hello\ndata: live\n\n"));
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "--context", "Plant1", "add", "zoe", "k", "v"})));
    EXPECT_TRUE(holds(R"("changed":["zoe"])")) << received;
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "--context", "Plant1", "remove-user", "bob"})));
    EXPECT_TRUE(holds(R"("removed":["bob"])")) << received;
    // The page's own change is news for the other pages too.
    EXPECT_EQ(change({{"op", "add"}, {"user", "yves"}, {"key", "k"}, {"values", {"v"}}}), json({{"ok", true}}));
    EXPECT_TRUE(holds(R"("changed":["yves"])")) << received;
    // A name with a lone surrogate is told as export --json writes it.
    write_file(file, R"({"context": "Plant1", "users": {"z\uD800": {"k": ["v"]}}})");
    ASSERT_TRUE(succeeds(run_upctl({"--db", db, "import", file})));
    EXPECT_TRUE(holds(R"("changed":["z\uD800"])")) << received;
    EXPECT_EQ(get("/api/users?q=zoe")["total"], 1u);
    // done is set before stop(), so data still arriving ends the request as well. The join has to
    // follow while the variables that the thread refers to are alive, and a thread destroyed
    // without it would end the whole test program.
    done = true;
    events.stop();
    reader.join();
}

// Ends the server right after a change it has confirmed, and expects that change in the store. The
// session must not carry over to the next server.
TEST_F(ServeTest, AServerThatGoesAwayLeavesTheStoreWhole)
{
    serve();
    EXPECT_EQ(change({{"op", "add"}, {"user", "carol"}, {"key", "k"}, {"values", {"v"}}}), json({{"ok", true}}));
    // stop() returns only after the process has ended, so the request below cannot still reach it.
    const Finished ended = server->stop();
#ifdef _WIN32
    EXPECT_NE(ended.status, 0);  // ended from outside: Wine delivers no console event for it
#else
    // A termination ends the server's work and then the run, with the status a shell shows for it.
    EXPECT_EQ(ended.status, 143) << ended.err;
#endif
    const auto gone = client->Get("/api/users", session);
    EXPECT_FALSE(gone) << "nothing answers once it is gone";
    EXPECT_EQ(exported_users(db, "Plant1")["carol"], json::parse(R"({"k": ["v"]})"));
    // A new server gives out new tokens: the old session is worth nothing there.
    const httplib::Headers old_session = session;
    // This overwrites client, session and csrf, which is why the old session was copied first.
    serve();
    const auto stale = client->Get("/api/users", old_session);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 403);
}

// The refused starts end by themselves and can be run like any other command. The one accepted
// start is then used to show that the Host check holds beyond loopback too.
TEST_F(ServeTest, AnAddressBeyondThisMachineNeedsTlsOrTheInsecureChoice)
{
    struct Case {
        Args serve_args;
        int status;
        std::string line_start;
    };
    // Besides malformed addresses, a certificate without its key is refused, and so is a complete
    // pair given together with --insecure-http, which contradicts it.
    const std::vector<Case> cases = {
        {{"--listen", "0.0.0.0:0"}, 2,
         "invalid argument (0x80000004): listening on 0.0.0.0:0 reaches beyond this machine: give --tls-cert and --tls-key, or --insecure-http"},
        {{"--listen", "example.org:80"}, 2, "invalid argument (0x80000004): --listen: example.org is not an IP address"},
        {{"--listen", "127.0.0.1"}, 2, "invalid argument (0x80000004): --listen takes ADDR:PORT"},
        {{"--listen", "127.0.0.1:70000"}, 2, "invalid argument (0x80000004): --listen: the port must be a number"},
        {{"--tls-cert", "c.pem"}, 2, "invalid argument (0x80000004): "},
        {{"--tls-cert", "c.pem", "--tls-key", "k.pem", "--insecure-http"}, 2, "invalid argument (0x80000004): "},
    };
    for (const Case& c : cases) {
        Args args = {"--db", db, "serve"};
        args.insert(args.end(), c.serve_args.begin(), c.serve_args.end());
        SCOPED_TRACE(args.back());
        const Finished run = run_upctl(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::vector<std::string> lines = message_lines(run.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().rfind(c.line_start, 0), 0u) << lines.front();
    }
    // Told so, it listens there, and still answers only requests for its own address.
    serve({"--listen", "0.0.0.0:0", "--insecure-http"});
    EXPECT_EQ(server->url().rfind("http://0.0.0.0:", 0), 0u) << server->url();
    EXPECT_EQ(get("/api/users")["total"], 2u);
    httplib::Headers named = session;
    named.emplace("Host", "profiles.example:" + std::to_string(server->port()));
    const auto by_name = client->Get("/api/users", named);
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->status, 403);
}

// Tries one list of Host headers on each of three servers, with a read and a change for every
// entry. Both must agree on whether the host is accepted.
TEST_F(ServeTest, TheHostHeaderNamesThisServerByAnAddressOrAGivenName)
{
    struct Case {
        std::string host;  // PORT stands for the server's port
        int status;
    };
    struct Served {
        const char* what;
        Args serve_args;
        std::vector<Case> cases;
    };
    const std::vector<Served> servers = {
        {"without --host-name",
         {"--listen", "127.0.0.1:0"},
         {{"127.0.0.1:PORT", 200},
          {"localhost:PORT", 200},
          {"LocalHost.:PORT", 200},
          {"[::1]:PORT", 200},
          {"10.1.2.3:PORT", 200},
          {"profiles.example:PORT", 403},
          {"127.0.0.1:1", 403},
          {"127.0.0.1", 403},
          {"localhost", 403},
          {"", 403},
          {"127.0.0.1.attacker.example:PORT", 403}}},
        {"with two names",
         {"--listen", "127.0.0.1:0", "--host-name", "profiles.example", "--host-name", "Admin.Plant-1.example."},
         {{"profiles.example:PORT", 200},
          {"PROFILES.Example:PORT", 200},
          {"profiles.example.:PORT", 200},
          {"admin.plant-1.example:PORT", 200},
          {"127.0.0.1:PORT", 200},
          {"localhost:PORT", 200},
          {"other.example:PORT", 403},
          {"xprofiles.example:PORT", 403},
          {"profiles.example.attacker.example:PORT", 403},
          {"example:PORT", 403},
          {"profiles.example:1", 403},
          {"profiles.example", 403}}},
        {"beyond loopback",
         {"--listen", "0.0.0.0:0", "--insecure-http", "--host-name", "profiles.example"},
         {{"profiles.example:PORT", 200}, {"127.0.0.1:PORT", 200}, {"localhost:PORT", 403}, {"plant.example:PORT", 403}}},
    };
    // Gives each posted change a value not used before, so an accepted one really changes the
    // store and does not repeat an earlier one.
    int added = 0;
    for (const Served& served : servers) {
        SCOPED_TRACE(served.what);
        serve(served.serve_args);
        const std::string port = std::to_string(server->port());
        for (const Case& c : served.cases) {
            std::string host = c.host;
            // Entries without PORT, such as the empty host or a fixed port 1, are sent as they
            // stand.
            if (const auto at = host.find("PORT"); at != std::string::npos) host.replace(at, 4, port);
            SCOPED_TRACE(host);
            httplib::Headers headers = session;
            headers.emplace("Host", host);
            const auto answer = client->Get("/api/users", headers);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, c.status) << answer->body;
            // A change from a page under that name is that page's own.
            headers = with_token();
            headers.emplace("Host", host);
            // Origin and Host agree in each of these posts, so a refusal is due to the host and
            // not to a foreign origin.
            headers.emplace("Origin", "http://" + host);
            const json add = {{"op", "add"}, {"user", "carol"}, {"key", "k"}, {"values", {std::to_string(++added)}}};
            const auto changed = client->Post("/api/change", headers, add.dump(), "application/json");
            ASSERT_TRUE(changed);
            EXPECT_EQ(changed->status, c.status) << changed->body;
        }
        // serve() constructs the new server before the assignment drops the old one, and both
        // would use the same output files. So this one has to end first.
        server.reset();
    }
    // A page of a name the server does not answer to cannot post to it under a name it does.
    serve({"--listen", "127.0.0.1:0", "--host-name", "profiles.example"});
    // The session, the token and the Host are all good here, which leaves the Origin as the only
    // reason for a refusal.
    httplib::Headers foreign = with_token();
    foreign.emplace("Host", "profiles.example:" + std::to_string(server->port()));
    foreign.emplace("Origin", "http://attacker.example:" + std::to_string(server->port()));
    const auto refused = client->Post("/api/change", foreign, R"({"op":"remove-user","user":"alice"})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_TRUE(exported_users(db, "Plant1").contains("alice"));

    // None of these is a plain host name: they hold a wildcard, a port, nothing at all, empty
    // parts between dots, a slash or a blank. They are refused at the start, so the run ends by
    // itself.
    for (const std::string name : {"*.example", "profiles.example:8470", "", ".", "a..b", "10.0.0.1/8", "pro files"}) {
        SCOPED_TRACE(name);
        const Finished run = run_upctl({"--db", db, "serve", "--listen", "127.0.0.1:0", "--host-name", name});
        EXPECT_TRUE(fails_starting_with(run, 2, "invalid argument (0x80000004): --host-name: "));
    }
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// Uses a server and client of its own, because serve() logs in over plain HTTP.
TEST_F(ServeTest, WithACertificateItServesHttpsAndTheCookieIsSecure)
{
    const std::string cert = folder.file("cert.pem"), key = folder.file("key.pem");
    // -nodes leaves the key without a passphrase, which nobody could type here. The paths go
    // through a shell and are quoted for it.
    const std::string made = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                             shell_quoted(key) + " -out " + shell_quoted(cert) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(made.c_str()), 0) << "openssl (Debian package openssl) makes the test's certificate";
    // Beyond loopback too, without --insecure-http.
    RunningServer tls({"--db", db, "--context", "Plant1"}, {"--listen", "0.0.0.0:0", "--tls-cert", cert, "--tls-key", key},
                      outputs.path().string());
    ASSERT_TRUE(tls.started());
    EXPECT_EQ(tls.url().rfind("https://0.0.0.0:", 0), 0u) << tls.url();
    httplib::SSLClient secure("127.0.0.1", tls.port());
    // The certificate is signed by itself, so there is no authority to check it against.
    secure.enable_server_certificate_verification(false);
    const auto login = secure.Get("/?token=" + tls.token());
    ASSERT_TRUE(login) << httplib::to_string(login.error());
    EXPECT_EQ(login->status, 303);
    const std::string cookie = login->get_header_value("Set-Cookie");
    // Secure keeps a browser from sending the cookie over plain HTTP.
    EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
    const auto users = secure.Get("/api/users", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(users);
    EXPECT_EQ(json::parse(users->body)["total"], 2u);
    // Plain HTTP to it answers nothing.
    httplib::Client plain("127.0.0.1", tls.port());
    const auto refused = plain.Get("/?token=" + tls.token());
    // The connection may fail or bring some other answer. What must not come back is the 303 of a
    // login.
    EXPECT_TRUE(!refused || refused->status != 303);

    // A certificate that cannot be used stops the start.
    write_file(folder.file("bad.pem"), "not a certificate\n");
    const Finished bad = run_upctl({"--db", db, "serve", "--listen", "127.0.0.1:0", "--tls-cert", folder.file("bad.pem"),
                                    "--tls-key", key});
    // Status 3 and not the 2 of a wrong argument: the options are well formed, and the failure
    // comes only when the file is used.
    EXPECT_TRUE(fails_starting_with(bad, 3, "failed (0x80000000): the certificate or its key could not be used"));
}
#else
// Takes the place of the test above where httplib is built without OpenSSL. The two files named do
// not exist, yet the message is about the build and not about them.
TEST_F(ServeTest, ABuildWithoutTlsSaysSoForACertificate)
{
    const Finished run = run_upctl({"--db", db, "serve", "--tls-cert", "c.pem", "--tls-key", "k.pem"});
    EXPECT_TRUE(fails_with(run, 2, "invalid argument (0x80000004): this build of upctl has no TLS: listen on 127.0.0.1, or give --insecure-http"));
}
#endif

}  // namespace
}  // namespace upctl_test
