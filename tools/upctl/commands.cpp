#include "tools/upctl/commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "tools/upctl/context_source.h"
#include "tools/upctl/quiet_trace.h"
#include "tools/upctl/source_admin.h"
#include "tools/upctl/text.h"
#include "tools/upctl/import_file.h"
#include "tools/upctl/not_found.h"
#include "tools/upctl/output.h"

namespace upctl {
namespace {

// The detail of a failed profile operation: what was missing, or which name was refused.
std::string failure_detail(Host& host, CFRESULT result, const Command& command)
{
    const bool keyed = command.verb != Verb::remove_user && command.verb != Verb::show;
    if (result == RESULT_NOT_FOUND) {
        std::optional<std::string> key, value;
        if (keyed) key = command.key;
        if (command.verb == Verb::remove && command.values.size() == 1) value = command.values.front();
        return missing_part(host, command.user, key, value);
    }
    if (result == RESULT_INVALID_ARG && command.user.empty()) return "the user name is empty";
    if (result == RESULT_INVALID_ARG && keyed && command.key.empty()) return "the key is empty";
    return keyed ? "key " + echoed(command.key) + " of user " + echoed(command.user) : "user " + echoed(command.user);
}

// The value that stands in while a key without values is made: the interface makes a key only
// with a value, and Remove of one value leaves the key empty.
constexpr const char* kStandIn = "-";

// The key holds exactly `values` afterwards. `exists` says whether the session holds it: Update
// replaces a key that exists, Add makes one that does not, so that no call fails on the way
// (a key that another host took away since the load is made by Add after all).
CFRESULT restore_key(Host& host, const std::string& user, const KeyValues& key, bool exists)
{
    // An empty key takes two calls. For a key K without values that is not held yet, Add stores K
    // with "-" and the Remove at the end takes "-" out again, which leaves K with no values.
    const std::vector<std::string> stand_in = {kStandIn};
    const std::vector<std::string>& values = key.values.empty() ? stand_in : key.values;
    // Starting from RESULT_NOT_FOUND when the key does not exist lets the next line serve both
    // cases: the key that was never there and the key that Update no longer found. The array form
    // makes even a single value travel as a one-element array.
    CFRESULT result = exists ? host.update(user, key.key, values, ValueForm::array) : RESULT_NOT_FOUND;
    if (result == RESULT_NOT_FOUND) result = host.add(user, key.key, values, ValueForm::array);
    CF_RETURN_IF_FAILED(result);
    return key.values.empty() ? host.remove(user, key.key, stand_in) : RESULT_OK;
}

// Folded user and key names of what the session holds.
using HeldKeys = std::unordered_map<std::u16string, std::unordered_set<std::u16string>>;

// The result holds copies of the folded names and no pointers into `held`, which is why the import
// may clear its list as soon as this returns.
HeldKeys held_keys(const ContextProfiles& held)
{
    HeldKeys out;
    for (const UserProfile& user : held) {
        // The subscript makes an entry even for a user without keys, and users whose names fold
        // alike share one set.
        auto& keys = out[folded_units(user.user)];
        for (const KeyValues& key : user.keys) keys.insert(folded_units(key.key));
    }
    return out;
}

// --replace: what the session holds and the file does not is removed first.
CFRESULT remove_what_the_file_lacks(Session& session, const ContextProfiles& held, const ImportFile& file,
                                   std::string& detail)
{
    // The map points into `file.users`, so that vector must stay unchanged while the map is in
    // use. When two users fold to the same name, emplace keeps the first.
    std::unordered_map<std::u16string, const UserProfile*> in_file;
    for (const UserProfile& user : file.users) in_file.emplace(folded_units(user.user), &user);
    for (const UserProfile& user : held) {
        const auto found = in_file.find(folded_units(user.user));
        // A user that the file lists without keys is treated like one it lacks and removed whole,
        // because the import could not make such a user again.
        if (found == in_file.end() || found->second->keys.empty()) {
            // The detail is written before the call, so that after a failure the caller can name
            // the very step that failed.
            detail = "removal of user " + quoted_name(user.user);
            CF_RETURN_IF_FAILED(session.host().remove_user(user.user));
            continue;
        }
        // Only keys absent from the file go. If the session holds A and B for a user and the file
        // has B and C, A is removed here, B stays to be replaced by Update, and C is added later.
        std::unordered_set<std::u16string> keys;
        for (const KeyValues& key : found->second->keys) keys.insert(folded_units(key.key));
        for (const KeyValues& key : user.keys) {
            if (keys.count(folded_units(key.key)) != 0) continue;
            detail = "removal of key " + quoted_name(key.key) + " of user " + quoted_name(user.user);
            CF_RETURN_IF_FAILED(session.host().remove_key(user.user, key.key));
        }
    }
    return RESULT_OK;
}

// Each key in the file replaces the context's key of that name, keys without values included;
// a user without keys cannot be made through the interface and is reported and left out.
Outcome import_profiles(Session& session, const Command& command, const std::string& where)
{
    ImportFile file;
    std::string reason;
    if (session.prepared_import) {
        file = std::move(*session.prepared_import);
        session.prepared_import.reset();
    } else if (session.shell() && command.file == "-") {
        return {report_failure(RESULT_INVALID_ARG, "import - reads standard input, which holds the shell's commands" + where), false};
    } else if (const CFRESULT read = read_import_file(command.file, file, reason, import_limit(command)); CF_FAILED(read)) {
        return {report_failure(read, reason + where), false};
    }
    if (file.context && !command.into && folded_units(*file.context) != folded_units(session.context()))
        return {report_failure(RESULT_INVALID_ARG, (command.file == "-" ? std::string("standard input") : command.file) +
                                                       " holds context " + quoted_name(*file.context) + ", not " +
                                                       quoted_name(session.context()) + ": give --into to import it there" +
                                                       where),
                false};

    Outcome outcome;
    Host& host = session.host();
    ContextProfiles held;
    if (const CFRESULT listed = session.users(held, reason); CF_FAILED(listed))
        return {report_failure(listed, reason + where), false};
    if (command.replace) {
        // Where the data source can, the context is emptied here and stored whole at the commit,
        // so that a restore racing another one is one commit: the later wins whole. Elsewhere
        // what the session holds and the file lacks is removed, change by change.
        const CFRESULT started = host.start_replace();
        if (CF_SUCCEEDED(started)) {
            held.clear();
        } else if (started != RESULT_NO_INTERFACE) {
            return {report_failure(started, "import: the context could not be emptied for the restore" + where), false};
        } else {
            std::string detail;
            if (const CFRESULT removed = remove_what_the_file_lacks(session, held, file, detail); CF_FAILED(removed))
                return {report_failure(removed, "import: " + detail + where), true};
        }
        outcome.changed = true;
    }
    // Names that stations of the two kinds would store apart are pointed out, the first of them.
    std::string first_apart;
    std::size_t apart = 0;
    for (const UserProfile& user : file.users) {
        std::vector<std::pair<const char*, const std::string*>> names = {{"user", &user.user}};
        for (const KeyValues& key : user.keys) names.emplace_back("key", &key.key);
        for (const auto& [what, name] : names)
            if (std::string warning = folded_apart_warning(what, *name); !warning.empty() && apart++ == 0)
                first_apart = std::move(warning);
    }
    if (apart > 0)
        std::fprintf(stderr, "%s%s%s\n", first_apart.c_str(),
                     apart > 1 ? (" (and " + std::to_string(apart - 1) + " more names of the file)").c_str() : "",
                     where.c_str());
    // Only keys that the file names are looked up, and those the removal left alone.
    const HeldKeys existing = held_keys(held);
    held.clear();
    for (const UserProfile& user : file.users) {
        if (user.keys.empty())
            std::fprintf(stderr, "skipped user %s: it has no keys\n", quoted_name(user.user).c_str());
        else
            session.named(user.user);
        const auto found = existing.find(folded_units(user.user));
        for (const KeyValues& key : user.keys) {
            const bool exists = found != existing.end() && found->second.count(folded_units(key.key)) != 0;
            if (const CFRESULT result = restore_key(host, user.user, key, exists); CF_FAILED(result)) {
                const std::string why = result == RESULT_INVALID_ARG && key.key.empty() ? ": the key is empty" : "";
                outcome.status = report_failure(result, "import of key " + quoted_name(key.key) + " of user " +
                                                            quoted_name(user.user) + why + where);
                return outcome;
            }
            outcome.changed = true;
        }
    }
    return outcome;
}

Outcome export_profiles(Session& session, const Command& command, const std::string& where)
{
    // Outside a shell, load_context reads through a data source of its own and the hosted
    // component is not asked. A context with no stored data is no failure there, so it is printed
    // as an empty one.
    ContextProfiles profiles;
    std::string reason;
    // One command sees what the data source holds; a shell sees its own changes too.
    const CFRESULT loaded =
        session.shell() ? session.users(profiles, reason) : load_context(session.context(), profiles, reason);
    if (CF_FAILED(loaded)) return {report_failure(loaded, reason + where), false};
    if (command.json) print_context_json(session.context(), profiles);
    else print_context(profiles);
    return {};
}

// Several values: absent ones are passed over, but a call that would remove none of them is
// not found, with the values named.
Outcome remove_values(Session& session, const Command& command, const std::string& where)
{
    Host& host = session.host();
    Profile profile;
    CFRESULT read = RESULT_OK;
    {
        const QuietTrace quiet;
        read = host.read_all(command.user, profile);
    }
    if (CF_SUCCEEDED(read)) {
        const std::u16string key = folded_units(command.key);
        const auto found = std::find_if(profile.begin(), profile.end(),
                                        [&](const KeyValues& entry) { return folded_units(entry.key) == key; });
        if (found != profile.end()) {
            const bool any = std::any_of(command.values.begin(), command.values.end(), [&](const std::string& value) {
                return std::find(found->values.begin(), found->values.end(), value) != found->values.end();
            });
            if (!any) {
                std::string listed;
                for (const std::string& value : command.values) listed += (listed.empty() ? "" : ", ") + value;
                return {report_failure(RESULT_NOT_FOUND, "values " + echoed(listed) + " of key " + echoed(command.key) +
                                                             " of user " + echoed(command.user) + where),
                        false};
            }
        }
    }
    const CFRESULT removed = host.remove(command.user, command.key, command.values);
    if (CF_FAILED(removed)) return {report_failure(removed, failure_detail(host, removed, command) + where), false};
    return {kSuccess, true};
}

Outcome list_contexts(const std::string& where)
{
    std::vector<std::string> names;
    std::string reason;
    if (const CFRESULT listed = source_contexts(names, reason); CF_FAILED(listed))
        return {report_failure(listed, reason + where), false};
    print_values(names);
    return {};
}

Outcome compact(const std::string& where)
{
    std::string reason;
    if (const CFRESULT compacted = compact_source(reason); CF_FAILED(compacted))
        return {report_failure(compacted, reason + where), false};
    return {};
}

// CF_USERPROFILE_RECONNECT_MS, as the server source reads it: 30 s unless it is a whole number of
// milliseconds.
std::chrono::milliseconds reconnect_budget()
{
    constexpr std::chrono::milliseconds kDefault{30000};
    const char* text = std::getenv("CF_USERPROFILE_RECONNECT_MS");
    if (text == nullptr || *text == '\0') return kDefault;
    long long value = 0;
    const char* end = text + std::strlen(text);
    const auto parsed = std::from_chars(text, end, value);
    return parsed.ec == std::errc() && parsed.ptr == end && value >= 0 ? std::chrono::milliseconds(value) : kDefault;
}

// A store held by another station (a lock past the busy timeout, a statement past its bound) or
// briefly away is ridden out; one that stays failed as long as a station's reconnect budget ends
// the watch.
class RideOut {
public:
    // True, after a pause, when `result` is a store's failure within the budget: try again.
    bool again(CFRESULT result)
    {
        if (result != RESULT_FAIL) return false;
        const auto now = std::chrono::steady_clock::now();
        if (failing_since_ == std::chrono::steady_clock::time_point{}) failing_since_ = now;
        if (now - failing_since_ >= budget_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return true;
    }
    // The store answered: the budget starts afresh at the next failure.
    void answered() noexcept { failing_since_ = {}; }

private:
    const std::chrono::milliseconds budget_ = reconnect_budget();
    std::chrono::steady_clock::time_point failing_since_{};
};

// A wait of the watch that failed, in words.
std::string wait_failure(CFRESULT waited, const std::string& context)
{
    return waited == RESULT_NO_INTERFACE ? "the data source of context " + context + " cannot tell other stations' commits"
                                         : "waiting for a change of context " + context;
}

// Entries are compared by position and without folding, so a key spelled differently, or the
// values a, b turned into b, a, counts as a change.
bool same_profile(const Profile& a, const Profile& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key || a[i].values != b[i].values) return false;
    return true;
}

// For a data source that keeps no history: waits for other stations' commits, refreshes, and
// prints the users whose profiles changed between two listings (only `command.user` when one is
// named), until interrupted or `command.changes` were printed.
Outcome watch_by_comparing(Session& session, const Command& command, const std::string& where)
{
    std::string reason;
    ContextProfiles before;
    if (const CFRESULT listed = session.users(before, reason); CF_FAILED(listed))
        return {report_failure(listed, reason + where), false};
    const std::u16string only = folded_units(command.user);
    RideOut ride_out;
    for (uint32_t printed = 0; command.changes == 0 || printed < command.changes;) {
        const CFRESULT waited = session.host().wait_for_change(1000);
        if (waited == RESULT_FALSE) {
            ride_out.answered();
            continue;
        }
        if (CF_FAILED(waited) && ride_out.again(waited)) continue;
        if (CF_FAILED(waited)) return {report_failure(waited, wait_failure(waited, session.context()) + where), false};
        if (const CFRESULT refreshed = session.refresh(reason); CF_FAILED(refreshed)) {
            if (ride_out.again(refreshed)) continue;  // the change is still there to bring in
            return {report_failure(refreshed, reason + where), false};
        }
        ride_out.answered();
        // The listing reads the store too, and may meet the same lock: it is tried again in place,
        // since the change it is to show has been brought in already and no wait would wake for it.
        ContextProfiles after;
        for (;;) {
            const CFRESULT listed = session.users(after, reason);
            if (!CF_FAILED(listed)) break;
            if (!ride_out.again(listed)) return {report_failure(listed, reason + where), false};
        }
        ride_out.answered();

        std::unordered_map<std::u16string, const UserProfile*> old_users;
        for (const UserProfile& user : before) old_users.emplace(folded_units(user.user), &user);
        ContextProfiles changed;
        std::vector<std::string> removed;
        for (const UserProfile& user : after) {
            const std::u16string name = folded_units(user.user);
            const auto found = old_users.find(name);
            const bool same = found != old_users.end() && same_profile(found->second->keys, user.keys);
            if (found != old_users.end()) old_users.erase(found);
            if (!same && (only.empty() || name == only)) changed.push_back(user);
        }
        for (const UserProfile& user : before)
            if (old_users.count(folded_units(user.user)) != 0 && (only.empty() || folded_units(user.user) == only))
                removed.push_back(user.user);
        before = std::move(after);
        if (changed.empty() && removed.empty()) continue;  // a commit that changed nobody watched
        print_change(session.context(), changed, removed, command.json);
        // Each change reaches a reader at once.
        if (!output_written(reason)) return {report_failure(RESULT_FAIL, reason), false};
        ++printed;
    }
    return {};
}

// Whether two records are of one commit: a store that holds another record under a revision the
// watch printed went to another state (a copy put back, a standby that took over without it).
bool same_commit(const CommitRecord& a, const CommitRecord& b)
{
    return a.revision == b.revision && a.writer == b.writer && a.made_at_ms == b.made_at_ms;
}

// A digest of a profile: what a watch keeps of each user, so that a commit of too many users to
// list prints only those that differ without the watch holding any profile.
uint64_t profile_digest(const Profile& keys)
{
    uint64_t digest = 14695981039346656037ull;  // 64-bit FNV-1a, each text after its length
    const auto take = [&](const std::string& text) {
        const uint64_t length = text.size();
        for (int shift = 0; shift < 64; shift += 8) digest = (digest ^ ((length >> shift) & 0xFF)) * 1099511628211ull;
        for (const char c : text) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    };
    for (const KeyValues& key : keys) {
        take(key.key);
        take(std::to_string(key.values.size()));
        for (const std::string& value : key.values) take(value);
    }
    return digest;
}

// The watch of a context with revision records: it keeps no profile, only the names of the users
// it knows of (all of them, or the one watched) with a digest of each, and reads the users each
// commit names after the commit's record.
class RecordWatch {
public:
    RecordWatch(Session& session, const Command& command)
        : session_(session), command_(command), history_(session.context()), only_(folded_units(command.user))
    {
    }

    ContextHistory& history() noexcept { return history_; }

    // The users present at the start, read a batch at a time: every stored user, or the one watched.
    CFRESULT know_users(std::string& reason)
    {
        known_.clear();
        std::set<std::u16string> names;
        if (only_.empty()) CF_RETURN_IF_FAILED(history_.names(names, reason));
        else names.insert(only_);
        return history_.each_profile(names, [&](const UserProfile& user) {
            known_[folded_units(user.user)] = profile_digest(user.keys);
            return true;
        }, reason);
    }

    bool wanted(const std::u16string& fold) const { return only_.empty() || fold == only_; }

    // Prints the commits of `records` (read after `seen`, oldest first), the profiles of the
    // users they name read once after them all; `seen` and `mark` move on with each commit
    // handled. `printed` counts the documents, up to --changes. A failure to read is answered
    // as it came, before anything is printed of the commit it was for; `output_failed` tells a
    // failure to print.
    CFRESULT print_records(const std::vector<CommitRecord>& records, uint64_t& seen, std::optional<CommitRecord>& mark,
                           uint32_t& printed, bool& output_failed, std::string& reason)
    {
        std::vector<std::u16string> touched;
        for (const CommitRecord& record : records)
            for (const std::string& name : record.users)
                if (std::u16string fold = folded_units(name); wanted(fold)) touched.push_back(std::move(fold));
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        UsersByName profiles;
        CF_RETURN_IF_FAILED(history_.profiles(touched, profiles, reason));

        for (const CommitRecord& record : records) {
            if (command_.changes != 0 && printed >= command_.changes) break;
            CommitHeading heading;
            heading.revision = record.revision;
            heading.writer = record.writer;
            heading.time = commit_time(record.made_at_ms);
            if (record.whole) {
                // What differs from the users known; a later one of the round finds nothing more.
                bool shown = false;
                CF_RETURN_IF_FAILED(print_whole(heading, false, shown, output_failed, reason));
                seen = record.revision;
                mark = record;
                if (shown) ++printed;
                continue;
            }
            ContextProfiles changed;
            std::vector<std::string> removed;
            for (const std::string& name : record.users) {
                const std::u16string fold = folded_units(name);
                if (!wanted(fold)) continue;
                const auto found = profiles.find(fold);
                if (found != profiles.end()) {
                    changed.push_back(found->second);
                    known_[fold] = profile_digest(found->second.keys);
                } else {
                    removed.push_back(name);
                    known_.erase(fold);
                }
            }
            seen = record.revision;
            mark = record;
            if (changed.empty() && removed.empty()) continue;  // a commit that touched nobody watched
            print_commit(session_.context(), heading, changed, removed, command_.json);
            if (!output_written(reason)) {
                output_failed = true;
                return RESULT_FAIL;
            }
            ++printed;
        }
        return RESULT_OK;
    }

    // The state under `heading`, read a batch at a time: every stored user watched (`all`) or
    // those that differ from what the watch knows of them, and the users known before that are
    // gone. `shown` tells whether a document was printed: nothing is when a read fails, nor when
    // nothing differs.
    CFRESULT print_whole(const CommitHeading& heading, bool all, bool& shown, bool& output_failed, std::string& reason)
    {
        shown = false;
        std::set<std::u16string> now;
        if (only_.empty()) CF_RETURN_IF_FAILED(history_.names(now, reason));
        else now.insert(only_);
        SpooledCommit document(session_.context(), heading, command_.json);
        std::map<std::u16string, uint64_t> present;
        bool spooled = true;
        bool differs = false;
        const CFRESULT read = history_.each_profile(now, [&](const UserProfile& user) {
            const std::u16string fold = folded_units(user.user);
            const uint64_t digest = profile_digest(user.keys);
            present.emplace(fold, digest);
            const auto known = known_.find(fold);
            if (!all && known != known_.end() && known->second == digest) return true;
            differs = true;
            spooled = document.user(user);
            return spooled;
        }, reason);
        if (!spooled) {
            output_failed = true;
            reason = "the whole context could not be gathered before it is printed";
            return RESULT_FAIL;
        }
        CF_RETURN_IF_FAILED(read);
        now.clear();
        std::vector<std::string> removed;
        for (const auto& [fold, digest] : known_)
            if (wanted(fold) && present.count(fold) == 0) removed.push_back(utf8_from_utf16(fold));
        known_.swap(present);
        if (!all && !differs && removed.empty()) return RESULT_OK;
        if (!document.publish(removed, reason)) {
            output_failed = true;
            return RESULT_FAIL;
        }
        shown = true;
        return RESULT_OK;
    }

private:
    Session& session_;
    const Command& command_;
    ContextHistory history_;
    const std::u16string only_;
    // The users present as last printed, by folded name, with the digest of each one's profile.
    std::map<std::u16string, uint64_t> known_;
};

// Prints each commit of the context once, in order, from the data source's revision records:
// the touched users' profiles as the store holds them when the watch reads them (at least as
// new as the commit), removed users, the writer's name and the time. A commit of too many users
// to list prints the whole context; a watch that fell behind the kept records, or found the store
// in another state than the one it printed, says so and prints the whole context. Only commits
// touching `command.user` count when one is named. No profile is kept between commits.
Outcome watch(Session& session, const Command& command, const std::string& where)
{
    std::string reason;
    RecordWatch watching(session, command);
    ContextHistory& history = watching.history();
    std::vector<CommitRecord> records;
    uint64_t seen = 0;
    bool pruned = false;
    // The revision before the first listing: a commit after it is news, even one the listing holds.
    if (const CFRESULT started = history.read(0, 1, records, seen, pruned, reason); CF_FAILED(started)) {
        if (started == RESULT_NO_INTERFACE) return watch_by_comparing(session, command, where);
        return {report_failure(started, reason + where), false};
    }
    // The record of the revision printed through, read again with the next ones.
    std::optional<CommitRecord> mark;
    if (!records.empty() && records.back().revision == seen) mark = records.back();
    if (const CFRESULT listed = watching.know_users(reason); CF_FAILED(listed))
        return {report_failure(listed, reason + where), false};
    RideOut ride_out;
    bool more = false;  // the last round found commits: more may have come while it printed
    for (uint32_t printed = 0; command.changes == 0 || printed < command.changes;) {
        if (!more) {
            // A wait that times out still looks at the records: a store put back to an older
            // state wakes no wait that counts from a newer revision.
            const CFRESULT waited = history.wait(seen, 1000);
            if (CF_FAILED(waited) && ride_out.again(waited)) continue;
            if (CF_FAILED(waited))
                return {report_failure(waited, wait_failure(waited, session.context()) + where), false};
        }
        uint64_t now = 0;
        const uint64_t after = mark ? mark->revision - 1 : seen;
        if (const CFRESULT read = history.read(after, 0, records, now, pruned, reason); CF_FAILED(read)) {
            if (ride_out.again(read)) continue;
            return {report_failure(read, reason + where), false};
        }
        // The store went back to an older revision, or holds another commit under the one printed.
        bool elsewhere = now < seen;
        if (mark && !elsewhere && !pruned) {
            if (records.empty() || !same_commit(records.front(), *mark)) elsewhere = true;
            else records.erase(records.begin());
        }
        bool output_failed = false;
        if (pruned || elsewhere) {
            CommitHeading heading;
            heading.revision = now;
            heading.behind = true;
            heading.behind_from = seen;
            bool shown_whole = false;
            if (const CFRESULT shown = watching.print_whole(heading, true, shown_whole, output_failed, reason);
                CF_FAILED(shown)) {
                if (output_failed) return {report_failure(RESULT_FAIL, reason), false};
                if (ride_out.again(shown)) continue;
                return {report_failure(shown, reason + where), false};
            }
            ride_out.answered();
            seen = now;
            mark.reset();
            if (!records.empty() && records.back().revision == now) mark = records.back();
            ++printed;
            more = true;  // commits may have come while it printed
            continue;
        }
        const CFRESULT shown = watching.print_records(records, seen, mark, printed, output_failed, reason);
        if (output_failed) return {report_failure(RESULT_FAIL, reason), false};
        if (CF_FAILED(shown)) {
            // What was printed of the round stays printed; the rest is read again.
            if (ride_out.again(shown)) {
                more = true;
                continue;
            }
            return {report_failure(shown, reason + where), false};
        }
        ride_out.answered();
        more = !records.empty();
    }
    return {};
}

// The newest commits of the context as the data source keeps their records.
Outcome print_commits(Session& session, const Command& command, const std::string& where)
{
    std::string reason;
    ContextHistory history(session.context());
    std::vector<CommitRecord> records;
    uint64_t revision = 0;
    bool pruned = false;
    if (const CFRESULT read = history.read(0, command.last, records, revision, pruned, reason); CF_FAILED(read))
        return {report_failure(read, reason + where), false};
    std::vector<CommitLine> lines;
    for (CommitRecord& record : records)
        lines.push_back({record.revision, std::move(record.writer), commit_time(record.made_at_ms), record.whole,
                         std::move(record.users)});
    print_history(session.context(), revision, pruned, lines, command.json);
    return {};
}

// The profile operations: the result of one call to the component.
CFRESULT call_component(Host& host, const Command& command)
{
    // Read and show print only after their call has succeeded, so a failure puts out no partial
    // answer.
    switch (command.verb) {
    case Verb::read: {
        std::vector<std::string> values;
        CF_RETURN_IF_FAILED(host.read(command.user, command.key, values));
        print_values(values);
        return RESULT_OK;
    }
    case Verb::show: {
        Profile profile;
        CF_RETURN_IF_FAILED(host.read_all(command.user, profile));
        if (command.json) print_profile_json(command.user, profile);
        else print_profile(profile);
        return RESULT_OK;
    }
    case Verb::add: return host.add(command.user, command.key, command.values);
    case Verb::set: return host.update(command.user, command.key, command.values);
    case Verb::remove: return host.remove(command.user, command.key, command.values);
    case Verb::remove_key: return host.remove_key(command.user, command.key);
    case Verb::remove_user: return host.remove_user(command.user);
    // run_command deals with the remaining verbs before it gets here, so this answers only a verb
    // that has no single call.
    default: return RESULT_INVALID_ARG;
    }
}

}  // namespace

Outcome run_command(Session& session, const Command& command, const std::string& where)
{
    Host& host = session.host();
    for (const auto& [what, name] : {std::pair<const char*, const std::string*>{"user", &command.user}, {"key", &command.key}})
        if (const std::string warning = folded_apart_warning(what, *name); !warning.empty())
            std::fprintf(stderr, "%s%s\n", warning.c_str(), where.c_str());
    switch (command.verb) {
    case Verb::import_file: return import_profiles(session, command, where);
    case Verb::export_context: return export_profiles(session, command, where);
    case Verb::contexts: return list_contexts(where);
    case Verb::watch: return watch(session, command, where);
    case Verb::history: return print_commits(session, command, where);
    case Verb::refresh: {
        std::string reason;
        if (const CFRESULT refreshed = session.refresh(reason); CF_FAILED(refreshed))
            return {report_failure(refreshed, reason + where), false};
        return {};
    }
    case Verb::compact: return compact(where);
    case Verb::remove:
        if (command.values.size() > 1) return remove_values(session, command, where);
        break;
    case Verb::commit: {
        const CFRESULT committed = host.commit();
        if (CF_FAILED(committed))
            return {report_failure(committed, "commit of context " + session.context() + where), false};
        std::string reason;
        if (const CFRESULT loaded = session.load(reason); CF_FAILED(loaded))
            return {report_failure(loaded, reason + " after the commit" + where), false};
        return {};
    }
    default: break;
    }
    if (command.verb == Verb::add || command.verb == Verb::set) session.named(command.user);
    const CFRESULT result = call_component(host, command);
    if (CF_FAILED(result)) return {report_failure(result, failure_detail(host, result, command) + where), false};
    return {kSuccess, changes_context(command.verb)};
}

}  // namespace upctl
