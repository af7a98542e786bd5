// One connection per process and server: every instance of the plug-in that names the same
// server (the same creation string) runs its loads, commits and reads of every context on it,
// one at a time, and its waits listen for the commits on it while nothing else needs it. A
// server of 100 slots thus holds close to 100 stations, waiting or not.
#ifndef USERPROFILE_POSTGRES_SHARED_CONNECTION_H
#define USERPROFILE_POSTGRES_SHARED_CONNECTION_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "plugins/postgres/context_store.h"

namespace postgres_source {

// How long a station keeps trying to reach a server that went away (a wait) or is full (any
// call) before it fails: CF_USERPROFILE_RECONNECT_MS, 30 s unless that is a whole
// number of milliseconds.
std::chrono::milliseconds reconnect_budget();

class SharedConnection {
public:
    // The connection of this process to `target`, shared with every other holder of the same
    // string; made when none holds it, closed when the last holder lets it go.
    static std::shared_ptr<SharedConnection> of(const std::string& target);

    explicit SharedConnection(std::string target) : target_(std::move(target)) {}
    SharedConnection(const SharedConnection&) = delete;
    SharedConnection& operator=(const SharedConnection&) = delete;

    const ConnectionString& target() const noexcept { return target_; }

    // Runs `work` on the store alone, connecting first when there is no connection (a full
    // server is tried again within the reconnect budget). A connection made by an earlier call
    // and found gone at BEGIN is made again once, since nothing had been sent yet; a connection
    // that was lost is dropped, and the next call connects again. Throws what `work` threw.
    void use(const std::function<void(ContextStore&)>& work);

    // Until a commit of `folded` after `from` not by `writer` is stored (true) or `deadline`
    // (false). It looks at what is stored first, then sleeps on the commits' notifications. A
    // connection lost meanwhile (server stopped, restarted, failed over, frozen past the ping's
    // bound) is made again with growing pauses, listening again and looking at what was stored
    // meanwhile; the wait fails once the server has stayed away for the reconnect budget.
    bool wait(const Text& folded, const RevisionMark& from, const Text& writer,
              std::chrono::steady_clock::time_point deadline);

private:
    class Turn;
    struct Note {
        std::uint64_t number;
        std::string payload;
    };

    // Only while holding the turn.
    ContextStore& connected();
    void drop() noexcept;
    void collect_notes();
    // Whether the connection had been away past the budget; marks when it went away.
    bool away_too_long(std::chrono::steady_clock::time_point now);

    const ConnectionString target_;

    std::mutex mutex_;
    std::condition_variable released_;
    bool busy_ = false;     // a caller holds the turn
    int wanting_ = 0;       // calls other than waits waiting for the turn: waits give way
    int looking_ = 0;       // waits waiting for the turn to look at what is stored
    bool listener_ = false; // a wait listens on the connection for the others
    // The connection, the state of the session and what arrived on it; used by the holder of
    // the turn only.
    std::unique_ptr<ContextStore> store_;
    bool listening_ = false;
    std::chrono::steady_clock::time_point pinged_{};
    std::optional<std::chrono::steady_clock::time_point> away_since_;
    // The notifications that arrived, numbered, the newest few kept (guarded by mutex_).
    std::uint64_t last_note_ = 0;
    std::deque<Note> notes_;
    int waits_ = 0;  // waits running (guarded by mutex_): only then are notes kept
};

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_SHARED_CONNECTION_H
