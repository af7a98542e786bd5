/*
 * Keeps one context open for several pages at once: searches are answered from an index in memory,
 * while reads of a profile and changes go to the host. Apart from the waiter's wait, host calls
 * run under one process-wide lock; index, version and news sit behind `index_lock_`. Where both
 * locks are needed the host's comes first, and no host call runs while `index_lock_` is held.
 * After a commit the index is brought up to date and numbered news wakes the pages waiting in
 * `news_after`. A waiter thread does the same for other stations' commits.
 */
#include "tools/upctl/serve_context.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "tools/upctl/commands.h"
#include "tools/upctl/context_source.h"
#include "tools/upctl/import_file.h"
#include "tools/upctl/not_found.h"
#include "tools/upctl/outcome.h"
#include "tools/upctl/quiet_trace.h"
#include "tools/upctl/source_admin.h"
#include "tools/upctl/text.h"
#include "tools/upctl/trace_capture.h"

namespace upctl {
namespace {

// The failure lines take the latest captured reason, which is the process's: calls of every
// context take turns.
std::mutex& host_calls()
{
    static std::mutex calls;
    return calls;
}

// News kept for pages that were away for a moment; an older page reloads.
constexpr std::size_t kKeptNews = 64;
// A page is told at most this many names of one change; more and it reloads what it shows.
constexpr std::size_t kNamesTold = 500;

// Order counts: the same keys in another order are a difference, which costs no more than a
// needless piece of news. The size test keeps `b[i]` in range.
bool same_profile(const Profile& a, const Profile& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key || a[i].values != b[i].values) return false;
    return true;
}

bool holds(const std::u16string& text, const std::u16string& part)
{
    // An empty query matches every user, which is how the full list is paged.
    return part.empty() || text.find(part) != std::u16string::npos;
}

Answer failure_of(CFRESULT result, const std::string& detail)
{
    // Callers take the reason once before their host calls to discard an older one, so what is
    // read here belongs to the call that just failed. It is appended to the detail only for a
    // plain failure; other results keep the bare detail.
    const std::string reason = captured_reason();
    const bool with_reason = exit_status(result) == kFailure && !reason.empty();
    return {result, failure_line(result, with_reason ? detail + ": " + reason : detail)};
}

}  // namespace

Answer compact_store()
{
    const std::lock_guard<std::mutex> calls(host_calls());
    (void)captured_reason();
    std::string reason;
    if (const CFRESULT compacted = compact_source(reason); CF_FAILED(compacted)) return failure_of(compacted, reason);
    return {};
}

// `session_` keeps a reference to `host_`, so `host_` must stay declared before it. The session is
// no shell: its `load` does not list the users, as `reload_index` reads them itself.
ServedContext::ServedContext(std::string name) : name_(std::move(name)), session_(host_, name_, false) {}

ServedContext::~ServedContext()
{
    stop();
    // The thread uses the members, so it has to end before they are destroyed; destroying a
    // joinable `std::thread` would also terminate the process.
    if (waiter_.joinable()) waiter_.join();
}

void ServedContext::stop()
{
    stopping_ = true;
    // The flag is set before the lock is taken: a thread that found it unset holds the lock until
    // it is really waiting, so the notification cannot slip in between its test and its wait.
    const std::lock_guard<std::mutex> lock(index_lock_);
    news_came_.notify_all();
}

Answer ServedContext::failed(CFRESULT result, const std::string& detail)
{
    return failure_of(result, detail);
}

ServedContext::Entry ServedContext::entry_of(UserProfile user)
{
    Entry entry;
    // Folded before the next line moves the name away; the keys are likewise folded before the
    // profile is moved.
    entry.folded = folded_units(user.user);
    entry.name = std::move(user.user);
    for (const KeyValues& key : user.keys) entry.keys.push_back(folded_units(key.key));
    entry.profile = std::move(user.keys);
    return entry;
}

Answer ServedContext::open()
{
    const std::lock_guard<std::mutex> calls(host_calls());
    (void)captured_reason();  // an older call's reason is not this one's
    std::string reason;
    if (const CFRESULT opened = host_.open(reason); CF_FAILED(opened)) return failed(opened, reason);
    if (const CFRESULT loaded = session_.load(reason); CF_FAILED(loaded)) return failed(loaded, reason);
    if (Answer indexed = reload_index(); CF_FAILED(indexed.result)) return indexed;
    // The sync interface is asked for here, once, so that the waiter only reads the host.
    const CFRESULT synced = host_.refresh();
    // Started last, once host and index are ready. A data source without the sync interface is no
    // failure: the context opens without a waiter and `live()` stays false.
    if (CF_SUCCEEDED(synced)) waiter_ = std::thread([this] { wait_for_others(); });
    else if (synced != RESULT_NO_INTERFACE) return failed(synced, "context " + name_ + " could not be refreshed");
    return {};
}

// Replaces the whole index and tells the pages only what differs. The caller holds the host lock;
// reading and sorting come before `index_lock_`, so that searches wait only for the comparison and
// the swap.
Answer ServedContext::reload_index()
{
    ContextProfiles loaded;
    std::string reason;
    if (const CFRESULT read = load_context(name_, loaded, reason); CF_FAILED(read)) return failed(read, reason);
    std::vector<Entry> fresh;
    fresh.reserve(loaded.size());
    for (UserProfile& user : loaded) fresh.push_back(entry_of(std::move(user)));
    // `update_user` finds its place by binary search, so the index must stay in this order.
    std::sort(fresh.begin(), fresh.end(), [](const Entry& a, const Entry& b) { return a.folded < b.folded; });

    ContextNews news;
    {
        const std::lock_guard<std::mutex> lock(index_lock_);
        // The map points into `index_`, so it has to be used up before `index_` is replaced below.
        std::unordered_map<std::u16string, const Entry*> before;
        for (const Entry& entry : index_) before.emplace(entry.folded, &entry);
        for (const Entry& entry : fresh) {
            const auto found = before.find(entry.folded);
            if (found == before.end() || !same_profile(found->second->profile, entry.profile))
                news.changed.push_back(entry.name);
            // What is matched leaves the map, so what remains is gone from the context. With a and
            // b before, and a different b and a new c now, `changed` gets b and c and `removed`
            // gets a.
            if (found != before.end()) before.erase(found);
        }
        for (const auto& [folded, entry] : before) news.removed.push_back(entry->name);
        std::sort(news.removed.begin(), news.removed.end());
        index_ = std::move(fresh);
    }
    // `publish` takes `index_lock_` itself, so the block above must have released it. Without a
    // difference the version stays put and no page wakes.
    if (!news.changed.empty() || !news.removed.empty()) publish(std::move(news));
    return {};
}

void ServedContext::update_user(const std::string& user)
{
    Profile profile;
    CFRESULT read = RESULT_OK;
    {
        const QuietTrace quiet;
        // Not found is an ordinary answer here, for instance after the user was removed, so it
        // should leave no trace.
        read = host_.read_all(user, profile);
    }
    // When the read fails otherwise, the entry stays as it was rather than being taken for a
    // removed user.
    if (CF_FAILED(read) && read != RESULT_NOT_FOUND) return;
    Entry entry = entry_of(UserProfile{folded(user), std::move(profile)});
    ContextNews news;
    {
        const std::lock_guard<std::mutex> lock(index_lock_);
        const auto at = std::lower_bound(index_.begin(), index_.end(), entry.folded,
                                         [](const Entry& e, const std::u16string& f) { return e.folded < f; });
        const bool present = at != index_.end() && at->folded == entry.folded;
        if (read == RESULT_NOT_FOUND) {
            // The same user can stand in `unsent_` twice; a second pass over a removed one finds
            // nothing and makes no news.
            if (!present) return;
            news.removed.push_back(at->name);
            index_.erase(at);
        } else {
            // The name is copied into the news before the entry is moved into the index.
            news.changed.push_back(entry.name);
            if (present) *at = std::move(entry);
            else index_.insert(at, std::move(entry));
        }
    }
    publish(std::move(news));
}

void ServedContext::publish(ContextNews news)
{
    {
        const std::lock_guard<std::mutex> lock(index_lock_);
        // Each piece of news raises the version by exactly one, so the versions in `news_` have no
        // gaps; `news_after` relies on that to tell whether a page missed any. The index is
        // already updated when this runs.
        news.version = ++version_;
        news_.push_back(std::move(news));
        while (news_.size() > kKeptNews) news_.pop_front();
    }
    news_came_.notify_all();
}

uint64_t ServedContext::version() const
{
    const std::lock_guard<std::mutex> lock(index_lock_);
    return version_;
}

bool ServedContext::news_after(uint64_t seen, std::chrono::milliseconds timeout, ContextNews& out, bool& stale)
{
    std::unique_lock<std::mutex> lock(index_lock_);
    // The wait ends early for news or for `stop`; a stop without newer news returns false below,
    // just like a timeout.
    news_came_.wait_for(lock, timeout, [&] { return stopping_ || version_ > seen; });
    if (version_ <= seen) return false;
    out = {};
    out.version = version_;
    // With versions 37 to 100 kept, a page that saw 36 misses nothing, since 37 is not above 37;
    // one that saw 35 has lost 36 and is stale.
    stale = news_.empty() || news_.front().version > seen + 1;
    for (const ContextNews& news : news_) {
        if (news.version <= seen) continue;
        out.changed.insert(out.changed.end(), news.changed.begin(), news.changed.end());
        out.removed.insert(out.removed.end(), news.removed.begin(), news.removed.end());
    }
    // 300 changed and 201 removed names make 501, so both lists are emptied. The version is still
    // handed out, and the page can go on from it after reloading.
    if (out.changed.size() + out.removed.size() > kNamesTold) {
        stale = true;
        out.changed.clear();
        out.removed.clear();
    }
    return true;
}

// Works on the index alone, without the host lock, so a slow commit does not hold up a search.
UserPage ServedContext::users(const std::string& query, std::size_t offset, std::size_t limit) const
{
    const std::u16string part = folded_units(query);
    UserPage page;
    const std::lock_guard<std::mutex> lock(index_lock_);
    for (const Entry& entry : index_) {
        bool match = holds(entry.folded, part);
        // Keys are tried only until something matches, so a user counts once however many keys
        // hold the query.
        for (std::size_t k = 0; !match && k < entry.keys.size(); ++k) match = holds(entry.keys[k], part);
        if (!match) continue;
        // `total` is still the number of earlier matches here. With offset 20 and limit 10,
        // matches 0 to 19 are only counted, 20 to 29 are copied, and the rest are counted again
        // for the total.
        if (page.total >= offset && page.users.size() < limit) page.users.emplace_back(entry.name, entry.profile.size());
        ++page.total;
    }
    return page;
}

Answer ServedContext::profile(const std::string& user, Profile& out)
{
    const std::lock_guard<std::mutex> calls(host_calls());
    (void)captured_reason();
    if (const CFRESULT read = host_.read_all(user, out); CF_FAILED(read))
        return failed(read, read == RESULT_NOT_FOUND ? missing_part(host_, user) : "user " + echoed(user));
    return {};
}

Answer ServedContext::change(const Command& command)
{
    const std::lock_guard<std::mutex> calls(host_calls());
    (void)captured_reason();
    CFRESULT result = RESULT_INVALID_ARG;
    switch (command.verb) {
    case Verb::add: result = host_.add(command.user, command.key, command.values); break;
    case Verb::set: result = host_.update(command.user, command.key, command.values); break;
    case Verb::remove: result = host_.remove(command.user, command.key, command.values); break;
    case Verb::remove_key: result = host_.remove_key(command.user, command.key); break;
    case Verb::remove_user: result = host_.remove_user(command.user); break;
    // Verbs that are no single change end here, before the host is touched.
    default: return {RESULT_INVALID_ARG, failure_line(RESULT_INVALID_ARG, "not a change")};
    }
    if (CF_FAILED(result)) {
        const bool keyed = command.verb != Verb::remove_user;
        if (result == RESULT_NOT_FOUND) {
            std::optional<std::string> key, value;
            if (keyed) key = command.key;
            // Only a single value can be named as the missing one; with several, the message stops
            // at the key.
            if (command.verb == Verb::remove && command.values.size() == 1) value = command.values.front();
            return failed(result, missing_part(host_, command.user, key, value));
        }
        if (result == RESULT_INVALID_ARG && command.user.empty()) return failed(result, "the user name is empty");
        if (result == RESULT_INVALID_ARG && keyed && command.key.empty()) return failed(result, "the key is empty");
        return failed(result, keyed ? "key " + echoed(command.key) + " of user " + echoed(command.user)
                                    : "user " + echoed(command.user));
    }
    return commit_change(command.user);
}

// A failed commit keeps the change for the next one; the page is told that it is not stored
// yet, and the users' entries follow once a commit takes it.
Answer ServedContext::commit_change(const std::string& user)
{
    // Noted before the commit, so that a failure keeps it. If the commit for A fails and a later
    // one for B succeeds, both are read back into the index then.
    unsent_.push_back(user);
    if (const CFRESULT committed = host_.commit(); CF_FAILED(committed))
        return failed(committed, "commit of context " + name_ + " (the change is kept for the next commit)");
    for (const std::string& changed : unsent_) update_user(changed);
    unsent_.clear();
    return {};
}

Answer ServedContext::edit(const std::string& user, const std::string& key, const std::string& value, const std::string& to)
{
    const std::lock_guard<std::mutex> calls(host_calls());
    (void)captured_reason();
    const std::vector<std::string> old_value = {value}, new_value = {to};
    // Removing comes first: when the old value is not there, the edit fails with nothing to undo.
    if (const CFRESULT removed = host_.remove(user, key, old_value); CF_FAILED(removed)) {
        if (removed == RESULT_NOT_FOUND) return failed(removed, missing_part(host_, user, key, value));
        return failed(removed, "key " + echoed(key) + " of user " + echoed(user));
    }
    if (const CFRESULT added = host_.add(user, key, new_value); CF_FAILED(added)) {
        // The value goes back, so that the next commit does not take half an edit.
        (void)host_.add(user, key, old_value);
        return failed(added, "key " + echoed(key) + " of user " + echoed(user));
    }
    return commit_change(user);
}

// Reads the context afresh through `load_context`, not from the index.
Answer ServedContext::export_all(ContextProfiles& out)
{
    const std::lock_guard<std::mutex> calls(host_calls());
    (void)captured_reason();
    std::string reason;
    if (const CFRESULT loaded = load_context(name_, out, reason); CF_FAILED(loaded)) return failed(loaded, reason);
    return {};
}

Answer ServedContext::import_file(const std::string& path, bool replace, bool into)
{
    const std::lock_guard<std::mutex> calls(host_calls());
    (void)captured_reason();
    ImportFile file;
    std::string reason;
    if (const CFRESULT read = read_import_file(path, file, reason); CF_FAILED(read)) return failed(read, reason);
    // Checked before anything is changed. A file that names no context is taken as meant for this
    // one, and names are compared folded.
    if (file.context && !into && folded_units(*file.context) != folded_units(name_))
        return failed(RESULT_INVALID_ARG, "the file holds context " + quoted_name(*file.context) + ", not " +
                                              quoted_name(name_) + ": choose \"into this context\" to import it here");
    Command command;
    command.verb = Verb::import_file;
    command.file = path;
    command.replace = replace;
    command.into = true;
    session_.prepared_import = std::move(file);
    const Outcome outcome = run_command(session_, command);
    if (outcome.status != kSuccess) {
        // The line itself went to the server's standard error. What the import changed before
        // it stopped is dropped with a fresh load, so that no later change commits it.
        (void)host_.initialize(name_);
        return {RESULT_FAIL, failure_line(RESULT_FAIL, "import into context " + name_ +
                                                           " stopped part way; nothing of it was committed (the "
                                                           "server's standard error says why)")};
    }
    if (const CFRESULT committed = host_.commit(); CF_FAILED(committed))
        return failed(committed, "commit of context " + name_);
    // An import can touch any number of users, so the whole index is compared instead of single
    // entries.
    return reload_index();
}

void ServedContext::wait_for_others()
{
    // A store held by another station or briefly away is tried again; the pages keep what
    // they show meanwhile.
    while (!stopping_) {
        // Waits without the host lock, or the pages' calls would stall for as long as nothing
        // happens.
        const CFRESULT waited = host_.wait_for_change(500);
        if (stopping_) return;
        if (waited == RESULT_FALSE) continue;
        if (CF_FAILED(waited)) {
            std::unique_lock<std::mutex> lock(index_lock_);
            // A pause between attempts that `stop` can cut short, which a plain sleep would not
            // allow.
            news_came_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping_.load(); });
            continue;
        }
        const std::lock_guard<std::mutex> calls(host_calls());
        if (CF_FAILED(host_.refresh())) continue;
        (void)reload_index();
    }
}

}  // namespace upctl
