// One context as the page serves it: a host of its own, an index of its users for search and
// paging, and one waiter for other stations' commits whose news every open page shares.
#ifndef UPCTL_SERVE_CONTEXT_H
#define UPCTL_SERVE_CONTEXT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/upctl/host.h"
#include "tools/upctl/profile_tree.h"
#include "tools/upctl/session.h"

namespace upctl {

// What a call from the page came to: RESULT_OK, or the result with the line upctl would print.
struct Answer {
    CFRESULT result = RESULT_OK;
    std::string failure;
};

// A change of the context, as the pages are told it.
struct ContextNews {
    uint64_t version = 0;
    std::vector<std::string> changed;  // users whose profile is new or different
    std::vector<std::string> removed;  // users that are gone
};

// One page of the user list: the users that match, from `offset` on.
struct UserPage {
    std::size_t total = 0;  // how many match
    std::vector<std::pair<std::string, std::size_t>> users;  // name, number of keys
};

// `upctl compact`: the data source gives its free space back.
Answer compact_store();

class ServedContext {
public:
    explicit ServedContext(std::string name);
    ~ServedContext();
    ServedContext(const ServedContext&) = delete;
    ServedContext& operator=(const ServedContext&) = delete;

    // Opens the host, loads the context and starts the waiter where the data source can wait.
    Answer open();
    const std::string& name() const noexcept { return name_; }
    bool live() const noexcept { return waiter_.joinable(); }

    // Users whose folded name, or the folded name of one of whose keys, holds `query`.
    UserPage users(const std::string& query, std::size_t offset, std::size_t limit) const;
    Answer profile(const std::string& user, Profile& out);
    // One change (add, set, remove, remove_key or remove_user), committed at once.
    Answer change(const Command& command);
    // One value of a key changed into `to` (removed, and `to` added), committed at once as one
    // change; nothing of it stays when either half fails.
    Answer edit(const std::string& user, const std::string& key, const std::string& value, const std::string& to);
    Answer export_all(ContextProfiles& out);
    // The JSON file at `path`, imported as `upctl import` imports it, then committed.
    Answer import_file(const std::string& path, bool replace, bool into);

    // Waits up to `timeout` for news after `seen`; fills `out` with what came (all of it merged)
    // and returns true, or false when nothing came. `stale` is set when `seen` is older than the
    // news kept, so that the page reloads what it shows.
    bool news_after(uint64_t seen, std::chrono::milliseconds timeout, ContextNews& out, bool& stale);
    uint64_t version() const;
    // Ends every wait, the waiter's included.
    void stop();

private:
    struct Entry {
        std::string name;
        std::u16string folded;
        std::vector<std::u16string> keys;  // folded key names
        Profile profile;
    };
    static Entry entry_of(UserProfile user);
    Answer reload_index();
    void update_user(const std::string& user);
    void publish(ContextNews news);
    void wait_for_others();
    Answer failed(CFRESULT result, const std::string& detail);
    Answer commit_change(const std::string& user);

    const std::string name_;
    Host host_;
    Session session_;
    std::mutex calls_;  // one call to the host at a time
    mutable std::mutex index_lock_;
    std::condition_variable news_came_;
    std::vector<Entry> index_;  // by folded name
    std::vector<std::string> unsent_;  // users of changes that no commit took yet
    uint64_t version_ = 0;
    std::deque<ContextNews> news_;
    std::atomic<bool> stopping_{false};
    std::thread waiter_;
};

}  // namespace upctl

#endif  // UPCTL_SERVE_CONTEXT_H
