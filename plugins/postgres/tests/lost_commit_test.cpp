// A commit whose connection is cut at COMMIT: a proxy between the station and the server
// forwards everything until it sees the COMMIT, then either lets it reach the server and drops
// the answer (the commit landed) or drops the COMMIT itself (it did not), and cuts both sides.
// The station must end with its commit made exactly once, without undoing another station's
// acknowledged commit in between.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "plugins/postgres/tests/postgres_fixture.h"
#include "tools/upctl/tests/upctl_process.h"

namespace postgres_test {
namespace {

using namespace std::chrono_literals;
using support::Str;

enum class Cut { none, landed, not_landed };

// Listens on 127.0.0.1 at a free port and forwards each connection to the server's Unix socket.
class CuttingProxy {
public:
    explicit CuttingProxy(std::string socket_path) : socket_path_(std::move(socket_path))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CuttingProxy()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (const auto& [client, server] : pairs_) {
            ::close(client);
            ::close(server);
        }
        if (listener_ >= 0) ::close(listener_);
    }

    int port() const noexcept { return port_; }
    // The next COMMIT that passes is cut so.
    void arm(Cut cut) { cut_ = cut; }
    bool cut_done() const noexcept { return done_.load(); }
    // While held, new connections wait unanswered; while refusing, they are closed at once.
    void hold(bool held) { held_ = held; }
    void refuse(bool refused) { refused_ = refused; }
    // Once the cut is made, new connections are closed at once.
    void refuse_after_cut() { refuse_after_cut_ = true; }

private:
    void serve()
    {
        while (!stop_) {
            std::vector<pollfd> waits{{listener_, static_cast<short>(held_ ? 0 : POLLIN), 0}};
            for (const auto& [client, server] : pairs_) {
                waits.push_back({client, POLLIN, 0});
                waits.push_back({server, POLLIN, 0});
            }
            if (::poll(waits.data(), waits.size(), 20) <= 0) continue;
            const std::size_t polled = pairs_.size();  // a pair accepted now is polled next time
            if ((waits[0].revents & POLLIN) != 0) accept_one();
            for (std::size_t i = 0; i < polled; ++i) {
                const short from_client = waits[1 + 2 * i].revents;
                const short from_server = waits[2 + 2 * i].revents;
                if ((from_client | from_server) == 0) continue;
                if (!forward(i, from_client != 0, from_server != 0)) {
                    wrote_.erase(pairs_[i].first);
                    ::close(pairs_[i].first);
                    ::close(pairs_[i].second);
                    pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
                    break;  // the poll list no longer matches
                }
            }
        }
    }

    void accept_one()
    {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        if (refused_) {
            ::close(client);
            return;
        }
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            return;
        }
        pairs_.emplace_back(client, server);
    }

    // False when the pair is over.
    bool forward(std::size_t index, bool client_ready, bool server_ready)
    {
        const auto [client, server] = pairs_[index];
        char buffer[65536];
        if (client_ready) {
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) return false;
            const std::string text(buffer, static_cast<std::size_t>(got));
            // Only the COMMIT of a transaction that recorded a revision: a commit's own.
            if (text.find("INSERT INTO userprofile.revisions(") != std::string::npos) wrote_.insert(client);
            const Cut cut = cut_.load();
            if (cut != Cut::none && wrote_.count(client) != 0 &&
                text.find(std::string("\0COMMIT\0", 8)) != std::string::npos) {
                cut_ = Cut::none;
                if (cut == Cut::landed) {
                    if (::write(server, buffer, static_cast<std::size_t>(got)) != got) return false;
                    // The server's answer is read and dropped: the COMMIT was carried out.
                    pollfd answer{server, POLLIN, 0};
                    if (::poll(&answer, 1, 5000) > 0) (void)::read(server, buffer, sizeof buffer);
                }
                if (refuse_after_cut_) refused_ = true;
                done_ = true;
                return false;
            }
            if (::write(server, buffer, static_cast<std::size_t>(got)) != got) return false;
        }
        if (server_ready) {
            const ssize_t got = ::read(server, buffer, sizeof buffer);
            if (got <= 0) return false;
            if (::write(client, buffer, static_cast<std::size_t>(got)) != got) return false;
        }
        return true;
    }

    const std::string socket_path_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<Cut> cut_{Cut::none};
    std::atomic<bool> done_{false};
    std::atomic<bool> held_{false};
    std::atomic<bool> refused_{false};
    std::atomic<bool> refuse_after_cut_{false};
    std::vector<std::pair<int, int>> pairs_;
    std::set<int> wrote_;  // the clients whose transaction recorded a revision
};

class LostCommitTest : public PostgresSourceTest {
protected:
    void SetUp() override
    {
        PostgresSourceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string host = keyword_of(connection, "host");
        if (host.empty() || host[0] != '/') GTEST_SKIP() << "the test server is not on a Unix socket";
        std::string port = keyword_of(connection, "port");
        if (port.empty()) port = "5432";
        proxy = std::make_unique<CuttingProxy>(host + "/.s.PGSQL." + port);
        ASSERT_NE(proxy->port(), 0);
        through_proxy = with_keyword(with_keyword(with_keyword(connection, "host", "127.0.0.1"), "port",
                                                  std::to_string(proxy->port())),
                                     "sslmode", "disable");
    }
    void TearDown() override
    {
        proxy.reset();
        PostgresSourceTest::TearDown();
    }

    std::unique_ptr<CuttingProxy> proxy;
    std::string through_proxy;
};

struct CutCase {
    const char* name;
    Cut cut;
    // The other station's commit of k=C, made while the station's own one is cut off.
    bool other_commits;
    Values values;  // of alice's k at the end
};

TEST_F(LostCommitTest, ACommitCutOffAtCommitIsMadeExactlyOnce)
{
    const CutCase cases[] = {
        {"landed, its answer lost, another station's commit after it", Cut::landed, true, {u"C"}},
        {"not landed, another station's commit meanwhile", Cut::not_landed, true, {u"B"}},
        {"landed, its answer lost", Cut::landed, false, {u"B"}},
    };
    int serial = 0;
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string letter(1, static_cast<char16_t>(u'a' + serial++));
        const std::u16string context = u"Plant" + letter;
        {
            Host seeding = host_with(context.c_str());
            ASSERT_EQ(add(seeding, context.c_str(), u"alice", u"k", u"A"), RESULT_OK);
            ASSERT_EQ(seeding->Commit(Str(context.c_str())), RESULT_OK);
        }
        use_creation_string(through_proxy);
        Host station = host_with(context.c_str());
        use_creation_string(connection);
        Host other = host_with(context.c_str());
        ASSERT_EQ(update(station, context.c_str(), u"alice", u"k", u"B"), RESULT_OK);

        proxy->hold(true);  // its reconnection waits until the other station committed
        proxy->arm(c.cut);
        auto commit = std::async(std::launch::async, [&] { return station->Commit(Str(context.c_str())); });
        for (int i = 0; i < 500 && !proxy->cut_done(); ++i) std::this_thread::sleep_for(10ms);
        if (c.other_commits) {
            ASSERT_EQ(update(other, context.c_str(), u"alice", u"k", u"C"), RESULT_OK);
            EXPECT_EQ(other->Commit(Str(context.c_str())), RESULT_OK);
        }
        proxy->hold(false);
        EXPECT_EQ(commit.get(), RESULT_OK) << "the cut-off commit was not settled";
        // A host commits again after a failure; nothing may be left to send twice.
        EXPECT_EQ(station->Commit(Str(context.c_str())), RESULT_OK);
        const Users stored_users = stored().context(u"plant" + letter).value_or(Users{});
        EXPECT_TRUE(same_users({{u"alice", {{u"k", c.values}}}}, stored_users)) << "a commit was made twice or lost";
        proxy.reset();
        proxy = std::make_unique<CuttingProxy>(keyword_of(connection, "host") + "/.s.PGSQL." +
                                               (keyword_of(connection, "port").empty() ? std::string("5432")
                                                                                       : keyword_of(connection, "port")));
        through_proxy = with_keyword(through_proxy, "port", std::to_string(proxy->port()));
    }
}

TEST_F(LostCommitTest, ACommitThatCannotBeLookedUpInTimeIsAnOutcomeUnknownAndSettledByTheNext)
{
    const struct {
        const char* name;
        Cut cut;
        Values values;  // of alice's k at the end
    } cases[] = {
        // Made after all: the next commit leaves the other station's newer value alone.
        {"landed", Cut::landed, {u"C"}},
        {"not landed", Cut::not_landed, {u"B"}},
    };
    set_variable("CF_USERPROFILE_RECONNECT_MS", "300");
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string letter(1, static_cast<char16_t>(u'a' + serial++));
        const std::u16string context = u"Plant" + letter;
        {
            Host seeding = host_with(context.c_str());
            ASSERT_EQ(add(seeding, context.c_str(), u"alice", u"k", u"A"), RESULT_OK);
            ASSERT_EQ(seeding->Commit(Str(context.c_str())), RESULT_OK);
        }
        use_creation_string(through_proxy);
        Host station = host_with(context.c_str());
        use_creation_string(connection);
        Host other = host_with(context.c_str());
        ASSERT_EQ(update(station, context.c_str(), u"alice", u"k", u"B"), RESULT_OK);
        ASSERT_EQ(add(station, context.c_str(), u"bob", u"k", u"1"), RESULT_OK);

        proxy->refuse(true);
        proxy->arm(c.cut);
        EXPECT_EQ(station->Commit(Str(context.c_str())), RESULT_OUTCOME_UNKNOWN);
        EXPECT_TRUE(failure_traced({"CUserProfilePostgresSource::Save", "could not be asked"}));
        EXPECT_EQ(read(station, context.c_str(), u"alice", u"k"), Values{u"B"}) << "the host lost its change";

        ASSERT_EQ(update(other, context.c_str(), u"alice", u"k", u"C"), RESULT_OK);
        ASSERT_EQ(other->Commit(Str(context.c_str())), RESULT_OK);
        // A change made meanwhile goes with the next commit either way.
        ASSERT_EQ(add(station, context.c_str(), u"carol", u"k", u"2"), RESULT_OK);
        proxy->refuse(false);
        EXPECT_EQ(station->Commit(Str(context.c_str())), RESULT_OK) << failure_lines();
        EXPECT_TRUE(same_users({{u"alice", {{u"k", c.values}}}, {u"bob", {{u"k", {u"1"}}}}, {u"carol", {{u"k", {u"2"}}}}},
                               stored().context(u"plant" + letter).value_or(Users{})))
            << "a commit was made twice or lost";
    }
}

TEST_F(LostCommitTest, UpctlEndsWithItsOwnStatusWhenTheOutcomeIsUnknown)
{
    {
        Host seeding = host_with(u"Plant1");
        ASSERT_EQ(add(seeding, u"Plant1", u"alice", u"k", u"A"), RESULT_OK);
        ASSERT_EQ(seeding->Commit(Str(u"Plant1")), RESULT_OK);
    }
    const std::string uri = "postgresql://" + keyword_of(connection, "user") + "@127.0.0.1:" +
                            std::to_string(proxy->port()) + "/" + database + "?sslmode=disable";
    upctl_test::Start start;
    start.environment = "PGPASSWORD=" + upctl_test::shell_quoted(password) + " CF_USERPROFILE_RECONNECT_MS=300";
    proxy->refuse_after_cut();
    proxy->arm(Cut::landed);
    const upctl_test::Finished run =
        upctl_test::run_upctl_as(start, {"--source", uri, "--context", "Plant1", "set", "alice", "k", "B"});
    EXPECT_TRUE(upctl_test::fails_starting_with(run, 4, "outcome unknown (0x80000040): "));
    EXPECT_TRUE(proxy->cut_done());
    // It was made: the server holds it, once.
    EXPECT_TRUE(same_users({{u"alice", {{u"k", {u"B"}}}}}, stored().context(u"plant1").value_or(Users{})));
}

}  // namespace
}  // namespace postgres_test
