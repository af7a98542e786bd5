// upctl serve on the PostgreSQL source, with the test server of plugins/postgres/tests: other
// stations' commits reach an open event stream through the server's notifications, and a server
// that goes away fails a change with its reason while the page goes on, and keeps the change for
// the commit after its return.
#include "tools/upctl/tests/serve_process.h"

#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace upctl_test {
namespace {

using nlohmann::json;

// CF_TEST_POSTGRES_URI without its password, which goes to PGPASSWORD: a URI with one would be
// in the process list.
std::optional<std::string> station_uri()
{
    // Gives nothing when the variable is unset, empty or not of the expected form, and the test is
    // then skipped. With u:pw@/db after the scheme, PGPASSWORD becomes pw and u@/db stays in the
    // URI. The password is set in this process's environment, from which the upctl processes
    // inherit it.
    const char* given = std::getenv("CF_TEST_POSTGRES_URI");
    if (given == nullptr || *given == '\0') return std::nullopt;
    const std::string uri = given;
    // The search for the colon starts behind the scheme, which has a colon of its own. A colon
    // found only after "@/" belongs to no password, so such a URI is turned down.
    const std::size_t start = std::string("postgresql://").size();
    const auto colon = uri.find(':', start);
    const auto at = uri.find("@/");
    if (uri.rfind("postgresql://", 0) != 0 || colon == std::string::npos || at == std::string::npos || colon > at)
        return std::nullopt;
    ::setenv("PGPASSWORD", uri.substr(colon + 1, at - colon - 1).c_str(), 1);
    return uri.substr(0, colon) + uri.substr(at);
}

// Runs the server script with "stop" or "start" and returns whether it ended with status 0. The
// quotes keep a path with blanks in one piece.
bool test_server(const char* action)
{
    const char* program = std::getenv("CF_TEST_POSTGRES_SERVER");
    if (program == nullptr || *program == '\0') return false;
    return std::system((std::string("'") + program + "' " + action).c_str()) == 0;
}

TEST(ServePostgresTest, NewsComesThroughTheServerAndAServerThatGoesAwayFailsAChangeWithItsReason)
{
    const std::optional<std::string> uri = station_uri();
    if (!uri) GTEST_SKIP() << "no test server: run through with_server.sh";
    // The pid in the name keeps runs that share a server out of each other's context.
    const std::string context = "serve " + std::to_string(::getpid());
    const Args station = {"--source", *uri, "--context", context};
    // Each call is a process of its own on the same context and so plays another station.
    const auto upctl = [&](Args args) {
        args.insert(args.begin(), station.begin(), station.end());
        return run_upctl(args);
    };
    ASSERT_TRUE(succeeds(upctl({"add", "alice", "color", "Blue"})));

    TempFolder outputs;
    RunningServer server(station, {"--listen", "127.0.0.1:0"}, outputs.path().string());
    ASSERT_TRUE(server.started());
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(std::chrono::seconds(60));
    const auto login = client.Get("/?token=" + server.token());
    ASSERT_TRUE(login);
    // Only the part before the first semicolon goes back to the server; the cookie's attributes
    // follow it.
    const std::string cookie = login->get_header_value("Set-Cookie");
    const httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    httplib::Headers with_token = session;
    with_token.emplace("X-Upctl-Token", json::parse(client.Get("/api/session", session)->body)["token"].get<std::string>());
    const auto change = [&](const std::string& user) {
        return client.Post("/api/change", with_token,
                           json{{"op", "add"}, {"user", user}, {"key", "k"}, {"values", {"v"}}}.dump(), "application/json");
    };

    // The reader thread appends to `received` while `holds` searches it, so both take the lock.
    std::mutex lock;
    std::string received;
    std::atomic<bool> done{false};
    // The event stream keeps its connection busy, so it has a client of its own beside the one for
    // requests.
    httplib::Client events("127.0.0.1", server.port());
    std::thread reader([&] {
        (void)events.Get("/api/events", session, [&](const char* data, std::size_t size) {
            const std::lock_guard<std::mutex> guard(lock);
            received.append(data, size);
            return !done.load();
        });
    });
    // Looks every 20 ms, up to 3000 times, so for about a minute. It searches all that has come
    // since the start, so a text waited for must not have appeared earlier; bob and erin are each
    // added just once.
    const auto holds = [&](const std::string& text) {
        for (int i = 0; i < 3000; ++i) {
            {
                const std::lock_guard<std::mutex> guard(lock);
                if (received.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    // Waiting for this first makes sure that the stream is open before the other station commits.
    EXPECT_TRUE(holds("data: live"));
    ASSERT_TRUE(succeeds(upctl({"add", "bob", "k", "v"})));
    EXPECT_TRUE(holds(R"("changed":["bob"])")) << received;

    ASSERT_TRUE(test_server("stop"));
    const auto failed = change("carol");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    const std::string line = json::parse(failed->body)["error"];
    // Only this beginning is compared, because the reason after it comes from the failed
    // connection and its wording may vary.
    const std::string start = "failed (0x80000000): commit of context " + context + " (the change is kept for the next commit): ";
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    EXPECT_GT(line.size(), start.size()) << "the line ends with the reason";
    const auto listed = client.Get("/api/users", session);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200) << "the page goes on while the server is away";

    ASSERT_TRUE(test_server("start"));
    const auto committed = change("dave");
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->status, 200) << committed->body;
    // The kept change went with the next commit.
    EXPECT_TRUE(prints_lines(upctl({"read", "carol", "k"}), {"v"}));
    EXPECT_TRUE(prints_lines(upctl({"read", "dave", "k"}), {"v"}));
    // The four are alice, bob, carol and dave; erin is added only afterwards.
    const json users = json::parse(client.Get("/api/users", session)->body);
    EXPECT_EQ(users["total"], 4u) << users.dump();
    // The wait for other stations came back with the server.
    ASSERT_TRUE(succeeds(upctl({"add", "erin", "k", "v"})));
    EXPECT_TRUE(holds(R"("changed":["erin"])")) << received;

    // The flag ends the stream at its next data, and stop() ends a read that is still waiting. The
    // join comes before the locals that the thread uses by reference go away.
    done = true;
    events.stop();
    reader.join();
    (void)server.stop();
    // The test server outlives the test, so the users are taken out again.
    for (const char* user : {"alice", "bob", "carol", "dave", "erin"}) (void)upctl({"remove-user", user});
}

}  // namespace
}  // namespace upctl_test
