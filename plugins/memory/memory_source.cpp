// A data source built from the plug-in skeleton alone, for the tests: the profiles live in the
// module's memory, on shelves of contexts named by the creation string, which every instance of
// the module with that string shares (as hosts share one database file), kept while the process
// lives. Its store is this file; everything else comes
// from plugins/common.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/common/data_source.h"
#include "plugins/memory/memory_class.h"

namespace memory_source {
namespace {

using namespace profile_source;

// As the other stores: a commit touching more users than this is recorded as a whole one.
constexpr std::size_t kListedUsers = 1000;

// One committed revision. When whole is true the users list stays empty, because save does not
// fill it for such a commit.
struct Record {
    Text writer;
    std::int64_t sequence = 0;
    bool whole = false;
    std::vector<Text> users;
    Text writer_name;
    std::int64_t made_at_ms = 0;
};

// The records are keyed by the revision each commit produced. A commit that gets a revision also
// gets a record, and pruning removes older ones only, so the current revision has its record.
struct ShelvedContext {
    Text name;
    Users users;
    StoredContext stored;             // its revision and the records pruned
    std::map<Revision, Record> records;
};

// Each change written to a context's users.
class UsersWriter final : public ChangeWriter {
public:
    // Holds a reference, so the users passed in must outlive the writer; save points it at its
    // private copy.
    explicit UsersWriter(Users& users) : users_(users) {}
    void put_user(TextView user) override { users_.try_emplace(Text(user)); }
    // Indexing creates a missing user on the way, and try_emplace leaves a key that is already
    // there with its values.
    void put_key(TextView user, TextView key) override { users_[Text(user)].try_emplace(Text(key)); }
    void put_value(TextView user, TextView key, TextView value) override
    {
        users_[Text(user)][Text(key)].insert(Text(value));
    }
    void remove_user(TextView user) override { users_.erase(Text(user)); }
    void clear_context() override { users_.clear(); }
    void remove_key(TextView user, TextView key) override
    {
        // Looks the user up instead of indexing, since indexing would create the very user whose
        // key is being removed. An unknown user is ignored.
        if (const auto found = users_.find(Text(user)); found != users_.end()) found->second.erase(Text(key));
    }
    void remove_value(TextView user, TextView key, TextView value) override
    {
        const auto found = users_.find(Text(user));
        if (found == users_.end()) return;
        if (const auto keyed = found->second.find(Text(key)); keyed != found->second.end()) keyed->second.erase(Text(value));
    }
    // Unlike remove_user, erases the user only when no key is left, so a user who still has keys
    // survives.
    void drop_user(TextView user) override
    {
        if (const auto found = users_.find(Text(user)); found != users_.end() && found->second.empty()) users_.erase(found);
    }
    // Erases the key only when it holds no value. The user stays even if this was the last key.
    void drop_key(TextView user, TextView key) override
    {
        const auto found = users_.find(Text(user));
        if (found == users_.end()) return;
        if (const auto keyed = found->second.find(Text(key)); keyed != found->second.end() && keyed->second.empty())
            found->second.erase(keyed);
    }

private:
    Users& users_;
};

// The contexts of the module, under one lock; a commit wakes every wait.
struct Shelf {
    // Guards the contexts and all they hold. References and pointers into them may be followed
    // only while it is held.
    std::mutex mutex;
    std::condition_variable committed;
    std::map<Text, ShelvedContext> contexts;  // per folded name
};

// Makes the shelf on first use. The returned reference stays valid without the lock below, because
// map nodes do not move and no shelf is ever erased; that lock covers only the map of shelves, not
// a shelf's contents.
Shelf& shelf_named(const std::string& name)
{
    static std::mutex mutex;
    // Never destroyed: instances may outlive the module's globals.
    static auto* const shelves = new std::map<std::string, Shelf>();
    const std::lock_guard<std::mutex> lock(mutex);
    return (*shelves)[name];
}

// Sums up the commits after a revision that the writer did not make itself; a whole one outweighs
// listed ones and ends the search. With writer A at revision 4, B's listed commit at 5 and B's
// whole commit at 6, the answer goes from none to listed to whole. The revision given is itself
// excluded.
Others others_after(const ShelvedContext& context, Revision from, const Text& writer)
{
    Others others = Others::none;
    for (auto at = context.records.upper_bound(from); at != context.records.end(); ++at) {
        if (at->second.writer == writer) continue;
        if (at->second.whole) return Others::whole;
        others = Others::listed;
    }
    return others;
}

// Empty when the revision has no record, as after pruning.
std::optional<CommitId> commit_at(const ShelvedContext& context, Revision revision)
{
    const auto found = context.records.find(revision);
    if (found == context.records.end()) return std::nullopt;
    return CommitId{found->second.writer, found->second.sequence};
}

std::optional<StoredContext> stored_of(const ShelvedContext* context)
{
    return context != nullptr ? std::optional<StoredContext>(context->stored) : std::nullopt;
}

const ShelvedContext* find(const Shelf& shelf, const Text& folded)
{
    const auto found = shelf.contexts.find(folded);
    return found != shelf.contexts.end() ? &found->second : nullptr;
}

// The store that the DataSource template drives. Methods that read or change contexts take the
// shelf's mutex themselves and answer with copies, so callers hold nothing that a later commit
// could alter.
class MemoryStore {
public:
    explicit MemoryStore(std::string shelf) : name_(std::move(shelf)), shelf_(shelf_named(name_)) {}

    std::optional<Users> load(const char*, const Text& folded, RevisionMark& revision)
    {
        const std::lock_guard<std::mutex> lock(shelf_.mutex);
        const ShelvedContext* context = find(shelf_, folded);
        // The mark pairs the revision with the commit that made it, both read under one lock with
        // the users. An unknown context gives an empty mark and no users, while a known context
        // whose users were all removed gives an empty tree.
        revision = context != nullptr ? RevisionMark{context->stored.revision, commit_at(*context, context->stored.revision)}
                                      : RevisionMark{};
        return context != nullptr ? std::optional<Users>(context->users) : std::nullopt;
    }

    // Applied to a copy first, so that a failure leaves the context as it was.
    Committed save(const char*, const Text& folded, const Text& name, const ProfileChanges& changes, const CommitId& commit)
    {
        const std::lock_guard<std::mutex> lock(shelf_.mutex);
        const ShelvedContext* before = find(shelf_, folded);
        ShelvedContext next = before != nullptr ? *before : ShelvedContext{};
        next.name = name;
        UsersWriter users(next.users);
        apply_changes(changes, users);
        // Both revisions start equal and stay so when an empty change set meets an existing
        // context: at revision 7 the answer is 7 and 7, and only the name may change. A context's
        // first commit gets a revision even when it changes nothing.
        Committed committed{next.stored.revision, next.stored.revision};
        if (before != nullptr) committed.before_commit = commit_at(*before, before->stored.revision);
        if (before == nullptr || !changes.empty()) {
            committed.after = next.stored.revision + 1;
            Record record{commit.writer, commit.sequence, false, {}, writer_name(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()};
            const std::vector<TextView> touched = touched_users(changes);
            // A cleared context touched users it does not name.
            record.whole = touched.size() > kListedUsers || clears_context(changes);
            // The touched users are views, so they are copied into texts the record owns. A commit
            // touching 1000 users is still listed; one touching 1001 is whole.
            if (!record.whole) record.users.assign(touched.begin(), touched.end());
            next.stored.pruned_through = pruned_through_after(next.stored, committed.after);
            next.stored.revision = committed.after;
            // The record at pruned_through stays: it tells which commit that revision is.
            next.records.erase(next.records.begin(), next.records.lower_bound(next.stored.pruned_through));
            next.records.emplace(committed.after, std::move(record));
        }
        // The new state goes in by a move, after the steps that build it. This overwrites what
        // before points to, so before must not be read past here.
        shelf_.contexts[folded] = std::move(next);
        // One condition serves the whole shelf, so waits on other contexts wake too; each checks
        // its own context again and sleeps on.
        shelf_.committed.notify_all();
        return committed;
    }

    // Finds out whether a commit got in, by writer and sequence. A recorded commit raises the
    // revision by exactly one, so a record at 8 answers 7 and 8. A pruned record is no longer
    // found.
    std::optional<Committed> find_commit(const char*, const Text& folded, const CommitId& commit)
    {
        const std::lock_guard<std::mutex> lock(shelf_.mutex);
        const ShelvedContext* context = find(shelf_, folded);
        if (context == nullptr) return std::nullopt;
        for (const auto& [revision, record] : context->records)
            if (record.writer == commit.writer && record.sequence == commit.sequence)
                return Committed{revision - 1, revision};
        return std::nullopt;
    }

    ContextChanges changes_since(const char*, const Text& folded, const std::optional<RevisionMark>& from,
                                 const Text& writer)
    {
        const std::lock_guard<std::mutex> lock(shelf_.mutex);
        const ShelvedContext* context = find(shelf_, folded);
        ChangeReads reads;
        // The callbacks dereference context, which is null for an unknown one. They rely on
        // changes_of calling them only when stored_of gave it a value, and they run under the lock
        // taken above.
        reads.others = [&](Revision after) { return others_after(*context, after, writer); };
        reads.whole = [&] { return context->users; };
        reads.touched = [&](Revision after) {
            // The set merges users touched by several commits: ann and bob at revision 5 and bob
            // at 6 give ann and bob once each. Whole records add nothing here, as they name no
            // users.
            std::set<Text> touched;
            for (auto at = context->records.upper_bound(after); at != context->records.end(); ++at)
                if (at->second.writer != writer) touched.insert(at->second.users.begin(), at->second.users.end());
            return std::vector<Text>(touched.begin(), touched.end());
        };
        // No value means the user is gone; empty keys mean the user is there without any.
        reads.user = [&](const Text& user) -> std::optional<Keys> {
            const auto found = context->users.find(user);
            return found != context->users.end() ? std::optional<Keys>(found->second) : std::nullopt;
        };
        reads.commit = [&](Revision revision) { return commit_at(*context, revision); };
        return changes_of(stored_of(context), from, reads);
    }

    std::optional<RevisionList> revisions(const char*, const Text& folded, Revision after, std::uint32_t last)
    {
        const std::lock_guard<std::mutex> lock(shelf_.mutex);
        const ShelvedContext* context = find(shelf_, folded);
        if (context == nullptr) return std::nullopt;
        RevisionList list;
        list.revision = context->stored.revision;
        // The result is an exclusive bound: listing starts at the first record above it.
        const Revision from = listed_after(context->stored, after, last, &list.pruned);
        for (auto at = context->records.upper_bound(from); at != context->records.end(); ++at) {
            RevisionRecord record{at->first, at->second.writer_name, at->second.made_at_ms, at->second.whole,
                                  at->second.users};
            // Sorts the copy in the answer; the shelf's record keeps its order.
            std::sort(record.users.begin(), record.users.end());
            list.records.push_back(std::move(record));
        }
        return list;
    }

    bool wait(const char*, const Text& folded, const RevisionMark& from, const Text& writer,
              std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(shelf_.mutex);
        // A copy that changed_after can update through the pointer, carried from one wake to the
        // next.
        RevisionMark seen = from;
        for (;;) {
            // Looked up again after each wake, since the context may have been created or replaced
            // while the lock was released.
            const ShelvedContext* context = find(shelf_, folded);
            const auto others = [&](Revision after) { return others_after(*context, after, writer); };
            const auto commit = [&](Revision revision) { return commit_at(*context, revision); };
            if (changed_after(stored_of(context), &seen, others, commit)) return true;
            // The lock is released only while sleeping, so a commit cannot slip in unnoticed
            // between the check and the sleep. The deadline is absolute, so spurious wakes do not
            // lengthen the wait.
            if (shelf_.committed.wait_until(lock, deadline) == std::cv_status::timeout) return false;
        }
    }

    // Nothing here fails but memory, which answers as its exception maps.
    bool wait_failed(const std::exception&) { return false; }
    bool failed(const std::exception&) { return false; }
    bool lost(const std::exception&) { return false; }
    std::string label() { return name_; }

    // Gives the names as last committed, not the folded keys. Contexts without users are left out,
    // though they keep their revisions on the shelf.
    std::vector<Text> stored_contexts()
    {
        const std::lock_guard<std::mutex> lock(shelf_.mutex);
        std::vector<Text> names;
        for (const auto& [folded, context] : shelf_.contexts)
            if (!context.users.empty()) names.push_back(context.name);
        return names;
    }

    // Nothing to do, since save prunes old records as it goes.
    void compact() {}

private:
    // Must stay declared before shelf_: members are initialised in this order, and the shelf is
    // looked up by this name after the constructor's argument was moved into it.
    const std::string name_;
    Shelf& shelf_;
};

}  // namespace
}  // namespace memory_source

// Joins the store to the shared skeleton. constinit makes the compiler refuse an initialiser that
// would have to run at load, so the definition is ready before any dynamic initialisation.
constinit const profile_source::SourceDefinition profile_source::this_source{
    &CLSID_UserProfileMemorySource, "CUserProfileMemorySource", "UserProfileMemory", "%1, memory %2: %3",
    profile_source::DataSource<memory_source::MemoryStore>::create};
