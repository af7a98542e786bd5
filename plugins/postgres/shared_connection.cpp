#include "plugins/postgres/shared_connection.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>

namespace postgres_source {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A wait that listens gives the connection up this often, so that a call of another thread
// is held up no longer than this.
constexpr milliseconds kListenSlice{50};
// A listening session is asked whether its server still answers this often (and more often when
// the server closes idle sessions sooner), and given this long to answer.
constexpr milliseconds kPingEvery{15000};
constexpr milliseconds kPingBound{10000};
// The pauses between attempts to reach a server again: from the first, doubling up to the last.
constexpr milliseconds kFirstPause{100};
constexpr milliseconds kLongestPause{2000};
// Notifications kept for the waits of this process; a wait that fell further behind looks at
// what is stored.
constexpr std::size_t kKeptNotes = 256;

milliseconds longer(milliseconds pause)
{
    return std::min(pause * 2, kLongestPause);
}

// A pause of between half and all of `pause`, so that stations that failed together do not all
// come back at once.
milliseconds jittered(milliseconds pause)
{
    static std::mutex random_lock;
    static std::minstd_rand random(std::random_device{}());
    const std::lock_guard<std::mutex> guard(random_lock);
    std::uniform_int_distribution<long long> part(pause.count() / 2, pause.count());
    return milliseconds(part(random));
}

// Whether the notification `payload` ("<context id> <revision>") may concern the context with the
// id `context`; until the context is stored, any commit may be the one that makes it.
bool may_concern(const std::string& payload, const std::optional<std::int64_t>& context)
{
    if (!context) return true;
    const std::string prefix = std::to_string(*context) + ' ';
    return payload.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::chrono::milliseconds reconnect_budget()
{
    constexpr milliseconds kDefault{30000};
    const char* text = std::getenv("CF_USERPROFILE_RECONNECT_MS");
    if (text == nullptr || *text == '\0') return kDefault;
    long long value = 0;
    const char* end = text + std::strlen(text);
    const auto parsed = std::from_chars(text, end, value);
    return parsed.ec == std::errc() && parsed.ptr == end && value >= 0 ? milliseconds(value) : kDefault;
}

// The right to use the connection, one holder at a time. Calls go first, then the waits that
// look at what is stored, and a wait listens only while nobody else wants the connection, so that
// no wait that listens keeps the others from it.
class SharedConnection::Turn {
public:
    enum class Kind { call, look, listen };
    Turn(SharedConnection& shared, Kind kind, Clock::time_point deadline = Clock::time_point::max())
        : shared_(shared)
    {
        std::unique_lock<std::mutex> lock(shared.mutex_);
        const auto free = [&] {
            if (shared.busy_) return false;
            if (kind == Kind::call) return true;
            return shared.wanting_ == 0 && (kind == Kind::look || shared.looking_ == 0);
        };
        int* queue = kind == Kind::call ? &shared.wanting_ : kind == Kind::look ? &shared.looking_ : nullptr;
        if (queue != nullptr) ++*queue;
        const bool taken = shared.released_.wait_until(lock, deadline, free);
        if (queue != nullptr) --*queue;
        if (!taken) return;
        shared.busy_ = true;
        taken_ = true;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn()
    {
        if (!taken_) return;
        shared_.collect_notes();  // whatever arrived while this holder used the connection
        {
            const std::lock_guard<std::mutex> lock(shared_.mutex_);
            shared_.busy_ = false;
        }
        shared_.released_.notify_all();
    }
    bool taken() const noexcept { return taken_; }

private:
    SharedConnection& shared_;
    bool taken_ = false;
};

std::shared_ptr<SharedConnection> SharedConnection::of(const std::string& target)
{
    static std::mutex registry_lock;
    static std::map<std::string, std::weak_ptr<SharedConnection>> registry;
    const std::lock_guard<std::mutex> lock(registry_lock);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<SharedConnection>& entry = registry[target];
    std::shared_ptr<SharedConnection> shared = entry.lock();
    if (!shared) {
        shared = std::make_shared<SharedConnection>(target);
        entry = shared;
    }
    return shared;
}

ContextStore& SharedConnection::connected()
{
    if (store_) return *store_;
    listening_ = false;
    Clock::time_point started{};
    for (milliseconds pause = kFirstPause;; pause = longer(pause)) {
        try {
            store_ = std::make_unique<ContextStore>(target_);
            pinged_ = Clock::now();
            return *store_;
        } catch (const ServerError& error) {
            // A full server frees slots as other stations go quiet: worth waiting for a while.
            if (!error.server_full()) throw;
            const auto now = Clock::now();
            if (started == Clock::time_point{}) started = now;
            if (now - started >= reconnect_budget()) throw;
        }
        std::this_thread::sleep_for(jittered(pause));
    }
}

void SharedConnection::drop() noexcept
{
    store_.reset();
    listening_ = false;
}

void SharedConnection::collect_notes()
{
    if (!store_ || store_->lost()) return;
    std::vector<std::string> payloads;
    try {
        payloads = store_->connection().notifications(Clock::time_point::min());
    } catch (...) {
        return;  // a connection that broke is found lost by its next user
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (waits_ == 0) return;  // nobody is waiting for them
    for (std::string& payload : payloads) {
        notes_.push_back(Note{++last_note_, std::move(payload)});
        if (notes_.size() > kKeptNotes) notes_.pop_front();
    }
}

bool SharedConnection::away_too_long(Clock::time_point now)
{
    if (!away_since_) away_since_ = now;
    return now - *away_since_ >= reconnect_budget();
}

void SharedConnection::use(const std::function<void(ContextStore&)>& work)
{
    const Turn turn(*this, Turn::Kind::call);
    for (int attempt = 0;; ++attempt) {
        const bool reused = store_ != nullptr;
        try {
            work(connected());
            away_since_.reset();
            return;
        } catch (const ServerError& error) {
            if (error.connection_lost() || (store_ && store_->lost())) drop();
            if (attempt > 0 || !reused || !error.connection_lost() || !error.nothing_done()) throw;
        }
    }
}

bool SharedConnection::wait(const Text& folded, const RevisionMark& from, const Text& writer,
                            Clock::time_point deadline)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++waits_;
    }
    struct Leave {
        SharedConnection& shared;
        ~Leave()
        {
            const std::lock_guard<std::mutex> lock(shared.mutex_);
            if (--shared.waits_ == 0) shared.notes_.clear();
        }
    } leave{*this};

    std::optional<std::int64_t> context;
    RevisionMark seen = from;
    std::uint64_t read_through = 0;  // the notes this wait has taken into account
    bool look = true;                // what is stored must be looked at
    milliseconds pause = kFirstPause;
    for (;;) {
        if (look) {
            bool reached = false;
            {
                const Turn turn(*this, Turn::Kind::look, deadline);
                if (!turn.taken()) return false;
                try {
                    ContextStore& store = connected();
                    // A wait looks each time it starts (a watch waits a second at a time): a
                    // frozen server would otherwise hold it for the statement bound, 30 s and
                    // its grace, or for good where the site lets statements run without end.
                    const Connection::ShorterAnswers bounded(store.connection(), kPingBound);
                    if (!listening_) {
                        store.listen();
                        listening_ = true;
                    }
                    // Notifications from here on are news; what came before is in what is read now.
                    collect_notes();
                    {
                        const std::lock_guard<std::mutex> lock(mutex_);
                        read_through = last_note_;
                    }
                    const bool changed = store.changed_since(folded, &seen, writer, &context);
                    away_since_.reset();
                    if (changed) return true;
                    reached = true;
                } catch (const ServerError& error) {
                    if (!error.connection_lost() && !(store_ && store_->lost())) throw;
                    drop();
                    if (away_too_long(Clock::now()))
                        throw ServerError("the server stayed out of reach for " +
                                              std::to_string(reconnect_budget().count()) + " ms: " + error.what(),
                                          error.sqlstate(), true);
                }
            }
            if (!reached) {
                // Away: tried again after a pause, without holding up the other calls.
                const auto until = std::min(deadline, Clock::now() + jittered(pause));
                std::this_thread::sleep_until(until);
                pause = longer(pause);
                if (Clock::now() >= deadline) return false;
                continue;
            }
            look = false;
            pause = kFirstPause;
        }
        if (Clock::now() >= deadline) return false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (last_note_ > read_through) {
                // Notes dropped before this wait read them may have been of its context.
                look = notes_.empty() || notes_.front().number > read_through + 1;
                for (const Note& note : notes_)
                    if (note.number > read_through && may_concern(note.payload, context)) look = true;
                read_through = last_note_;
            }
        }
        if (look) continue;
        // One wait of the process listens at a time; the others are told what it hears.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (listener_) {
                released_.wait_until(lock, std::min(deadline, Clock::now() + kListenSlice));
                continue;
            }
            listener_ = true;
        }
        struct Unlisten {
            SharedConnection& shared;
            ~Unlisten()
            {
                {
                    const std::lock_guard<std::mutex> lock(shared.mutex_);
                    shared.listener_ = false;
                }
                shared.released_.notify_all();
            }
        } unlisten{*this};
        // Listens for a slice, unless another holds the connection (it collects what arrives).
        const Turn turn(*this, Turn::Kind::listen, deadline);
        if (!turn.taken()) return false;
        {
            // A call that had the connection before may have brought in what this wait is for.
            const std::lock_guard<std::mutex> lock(mutex_);
            if (last_note_ > read_through) continue;
        }
        if (!store_) {
            look = true;  // a call lost the connection meanwhile
            continue;
        }
        try {
            Connection& session = store_->connection();
            const auto now = Clock::now();
            milliseconds ping_every = kPingEvery;
            if (session.idle_bound().count() > 0) ping_every = std::min(ping_every, session.idle_bound() / 2);
            if (now - pinged_ >= ping_every) {
                session.ping(kPingBound);
                pinged_ = now;
            }
            std::vector<std::string> payloads = session.notifications(std::min(deadline, now + kListenSlice));
            if (!payloads.empty()) {
                const std::lock_guard<std::mutex> lock(mutex_);
                for (std::string& payload : payloads) {
                    notes_.push_back(Note{++last_note_, std::move(payload)});
                    if (notes_.size() > kKeptNotes) notes_.pop_front();
                }
            }
        } catch (const ServerError& error) {
            if (!error.connection_lost() && !(store_ && store_->lost())) throw;
            drop();
            if (!away_since_) away_since_ = Clock::now();  // the budget runs from the loss
            look = true;  // connected again, what was stored meanwhile is looked at
        }
    }
}

}  // namespace postgres_source
