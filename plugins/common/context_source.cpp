#include "plugins/common/context_source.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <stdexcept>

#include "framework/cxx/string_array.h"

namespace profile_source {
ICfUnknown* ContextSource::interface_outside_table(const CfGuid* iid) noexcept
{
    if (CfGuidEqual(iid, &IID_IUserProfileChangeSink)) {
        // The host will hand over change sets: no tree needs to be kept for it.
        changes_taken_.store(true);
        return static_cast<IUserProfileChangeSink*>(this);
    }
    // Every store of ours clears a context inside the commit that refills it.
    if (CfGuidEqual(iid, &IID_IUserProfileWholeChanges)) return static_cast<IUserProfileChangeSink*>(this);
    return further_interface(iid);
}

CFRESULT ContextSource::Start() noexcept
{
    return RESULT_OK;
}

CFRESULT ContextSource::Stop() noexcept
{
    return RESULT_OK;
}

CFRESULT ContextSource::Load(CFSTR contextName, CfVariant* profiles) noexcept
{
    const cf::unique_string name(contextName);  // ours to destroy, on every path
    // `name` is declared outside the lambda, so it outlives the operation and is freed after the
    // lock is released.
    return guarded(load_operation_, [&] { return load(name.get(), profiles); });
}

CFRESULT ContextSource::LoadRows(CFSTR contextName, IUserProfileRowSink* sink) noexcept
{
    const cf::unique_string name(contextName);
    return guarded(load_operation_, [&] { return load_rows(name.get(), sink); });
}

CFRESULT ContextSource::LoadUsers(CFSTR contextName, const CFSTR* users, uint32_t count, IUserProfileRowSink* sink,
                                  uint64_t* revision) noexcept
{
    const cf::unique_string name(contextName);
    return guarded(load_operation_, [&] { return load_users(name.get(), users, count, sink, revision); });
}

CFRESULT ContextSource::ListUsers(CFSTR contextName, IUserProfileRowSink* sink, uint64_t* revision) noexcept
{
    const cf::unique_string name(contextName);
    return guarded(load_operation_, [&] { return list_users(name.get(), sink, revision); });
}

CFRESULT ContextSource::Save(CFSTR contextName, CfVariant* profiles) noexcept
{
    const cf::unique_string name(contextName);
    return guarded(save_operation_, [&] { return save(name.get(), profiles); });
}

CFRESULT ContextSource::SaveChanges(CFSTR contextName, const UserProfileChange* changes, uint32_t count) noexcept
{
    const cf::unique_string name(contextName);
    // Shares the operation name of Save, so a failure of either is traced under the same words.
    return guarded(save_operation_, [&] { return save_changes(name.get(), changes, count); });
}

CFRESULT ContextSource::ReadChanges(CFSTR contextName, uint64_t* revision, CfVariant* users, CfVariant* removedUsers,
                                    bool* wholeContext) noexcept
{
    const cf::unique_string name(contextName);
    return guarded(read_changes_operation_,
                   [&] { return read_changes(name.get(), revision, users, removedUsers, wholeContext); });
}

CFRESULT ContextSource::WaitForChange(CFSTR contextName, uint64_t revision, uint32_t timeoutMs) noexcept
{
    const cf::unique_string name(contextName);
    // Goes through `unlocked`, so a long wait does not hold up a Load or Save on another thread.
    return unlocked(wait_operation_, [&] { return wait_for_change(name.get(), revision, timeoutMs); });
}

// What `run` throws is traced once under `operation`: a standard exception that `from_store`
// calls the store's own failure answers RESULT_FAIL, any other as its exception maps, anything
// else RESULT_FAIL. What taking the lock, telling and tracing throw becomes a result untraced.
template <class Operation>
CFRESULT ContextSource::answered(const char* operation, bool (ContextSource::*from_store)(const std::exception&),
                                 std::mutex* lock, Operation&& run) noexcept
{
    return cf::guarded([&]() -> CFRESULT {
        std::unique_lock<std::mutex> held;
        if (lock != nullptr) held = std::unique_lock<std::mutex>(*lock);
        // Reported while the lock is held: the plug-in drops what the failure spoiled.
        return cf::guarded(std::forward<Operation>(run), [&](const cf::Failure& failure) {
            if (failure.error == nullptr) {
                trace_failure(operation, "unknown failure", true);
                return RESULT_FAIL;
            }
            const bool store = (this->*from_store)(*failure.error);
            trace_failure(operation, failure.error->what(), store);
            if (dynamic_cast<const OutcomeUnknown*>(failure.error) != nullptr) return RESULT_OUTCOME_UNKNOWN;
            return store ? RESULT_FAIL : failure.result;
        });
    });
}

template <class Operation>
CFRESULT ContextSource::guarded(const char* operation, Operation&& run) noexcept
{
    // `mutex_` is not recursive: `run` must not call Load, Save or another entry that comes
    // through here on the same instance.
    return answered(operation, &ContextSource::store_failed, &mutex_, std::forward<Operation>(run));
}

template <class Operation>
CFRESULT ContextSource::unlocked(const char* operation, Operation&& run) noexcept
{
    // Judged by `wait_failed`, since `store_failed` may drop things that an operation under the
    // lock is using at this moment.
    return answered(operation, &ContextSource::wait_failed, nullptr, std::forward<Operation>(run));
}

CFRESULT ContextSource::administer(const char* operation, const std::function<CFRESULT()>& run) noexcept
{
    return guarded(operation, [&] { return run(); });
}

CFRESULT ContextSource::load(CFSTR contextName, CfVariant* profiles)
{
    if (profiles == nullptr) throw std::invalid_argument("no variant to answer in");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const Text folded = folded_name(context);

    RevisionMark revision;
    std::optional<Users> stored = load_context(load_operation_, folded, revision);
    if (!stored) {
        seen_.erase(folded);
        loaded(folded, RevisionMark{});
        return RESULT_NO_DATA;
    }
    cf::unique_variant answer;
    write_tree(*stored, answer.get());
    if (changes_taken_.load())
        seen_.erase(folded);
    else
        seen_[folded] = std::move(*stored);
    loaded(folded, revision);
    (void)CfVariantClear(profiles);
    *profiles = answer.detach();
    return RESULT_OK;
}

CFRESULT ContextSource::load_rows(CFSTR contextName, IUserProfileRowSink* sink)
{
    if (sink == nullptr) throw std::invalid_argument("no sink to hand the rows to");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const Text folded = folded_name(context);

    RevisionMark revision;
    RowSink rows(*sink);
    bool found = false;
    if (changes_taken_.load()) {
        found = stream_context(load_operation_, folded, revision, rows);
    } else {
        // A host that hands over whole trees needs the tree it loaded kept for its Save.
        std::optional<Users> stored = load_context(load_operation_, folded, revision);
        found = stored.has_value();
        if (found && hand_over(*stored, rows)) seen_[folded] = std::move(*stored);
    }
    // What the sink refused leaves this instance as it was: the host keeps nothing of it.
    if (rows.stopped()) return rows.result();
    if (!found) {
        seen_.erase(folded);
        loaded(folded, RevisionMark{});
        return RESULT_NO_DATA;
    }
    if (changes_taken_.load()) seen_.erase(folded);
    loaded(folded, revision);
    return RESULT_OK;
}

CFRESULT ContextSource::load_users(CFSTR contextName, const CFSTR* users, uint32_t count, IUserProfileRowSink* sink,
                                   uint64_t* revision)
{
    if (sink == nullptr) throw std::invalid_argument("no sink to hand the rows to");
    if (count > 0 && users == nullptr) throw std::invalid_argument("no user names");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    // A host that hands over whole trees would save what it did not load as removed.
    if (!changes_taken_.load()) throw std::invalid_argument("users are loaded one by one only for change sets");
    std::set<Text> wanted;
    for (uint32_t i = 0; i < count; ++i) {
        if (users[i] == nullptr) throw std::invalid_argument("a user name is null");
        const Text user = text_of(users[i]);
        if (user.empty()) throw std::invalid_argument("a user name is empty");
        wanted.insert(folded_name(user));
    }
    const Text folded = folded_name(context);

    RevisionMark read;
    const std::optional<Users> stored = load_users(load_operation_, folded, wanted, read);
    if (!stored) {
        if (count == 0) loaded(folded, RevisionMark{});
        return RESULT_NO_DATA;
    }
    RowSink rows(*sink);
    (void)hand_over(*stored, rows);
    if (rows.stopped()) return rows.result();
    // Only opening the context marks where its changes count from.
    if (count == 0) loaded(folded, read);
    if (revision != nullptr) *revision = read.revision;
    return RESULT_OK;
}

CFRESULT ContextSource::list_users(CFSTR contextName, IUserProfileRowSink* sink, uint64_t* revision)
{
    if (sink == nullptr) throw std::invalid_argument("no sink to hand the names to");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const Text folded = folded_name(context);
    RevisionMark read;
    const std::optional<std::vector<Text>> names = user_names(load_operation_, folded, read);
    if (!names) return RESULT_NO_DATA;
    RowSink rows(*sink);
    for (const Text& user : *names)
        if (!rows.user(user)) return rows.result();
    if (revision != nullptr) *revision = read.revision;
    return RESULT_OK;
}

CFRESULT ContextSource::save(CFSTR contextName, const CfVariant* profiles)
{
    if (profiles == nullptr) throw std::invalid_argument("no tree to save");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    Users saved = read_tree(*profiles);
    const Text folded = folded_name(context);

    Users& seen = seen_[folded];
    const ProfileChanges changes = changes_between(seen, saved);
    (void)commit(folded, context, settle_doubt(folded, changes));
    seen = std::move(saved);
    return RESULT_OK;
}

CFRESULT ContextSource::save_changes(CFSTR contextName, const UserProfileChange* changes, uint32_t count)
{
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const ProfileChanges read = changes_of(changes, count);
    const Text folded = folded_name(context);
    (void)commit(folded, context, settle_doubt(folded, read));
    return RESULT_OK;
}

namespace {

// Between two looks at a store that went away: short at first, when a connection only broke,
// then at most a second.
std::chrono::milliseconds next_pause(std::chrono::milliseconds pause)
{
    return std::min(pause * 2, std::chrono::milliseconds(1000));
}

}  // namespace

Committed ContextSource::commit(const Text& folded, const Text& context, const ProfileChanges& changes)
{
    const CommitId id{writer_, ++sequence_};
    Committed made;
    try {
        made = save_context(save_operation_, folded, context, changes, id);
    } catch (const CommitInDoubt& lost) {
        // Kept until told: a budget that runs out leaves it for the next commit to settle.
        doubt(folded, id, changes);
        const auto deadline = std::chrono::steady_clock::now() + reconnect_budget();
        std::string reason = lost.what();
        for (;;) {
            if (const std::optional<Committed> found = look_up(folded, id, deadline, reason, false)) {
                doubts_.erase(folded);
                committed(folded, *found, id, true);
                return *found;
            }
            // Not made: the same commit, under the same identity, once more.
            try {
                made = save_context(save_operation_, folded, context, changes, id);
                break;
            } catch (const CommitInDoubt& again) {
                reason = again.what();
                continue;
            } catch (...) {
                doubts_.erase(folded);
                throw;
            }
        }
        doubts_.erase(folded);
    }
    committed(folded, made, id, false);
    return made;
}

std::optional<Committed> ContextSource::look_up(const Text& folded, const CommitId& commit,
                                                std::chrono::steady_clock::time_point deadline, const std::string& reason,
                                                bool ask_once)
{
    std::chrono::milliseconds pause(50);
    for (bool first = true;; first = false) {
        if (!(first && ask_once) && std::chrono::steady_clock::now() >= deadline)
            throw OutcomeUnknown("the store went away as the commit was sent and could not be asked in time whether it "
                                 "was made; the changes are kept for the next commit: " + reason);
        try {
            return find_commit(save_operation_, folded, commit);
        } catch (const std::exception& error) {
            if (!store_lost(error)) throw;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, std::max(left, decltype(left)::zero())));
        pause = next_pause(pause);
    }
}

ProfileChanges ContextSource::settle_doubt(const Text& folded, const ProfileChanges& changes)
{
    const auto found = doubts_.find(folded);
    if (found == doubts_.end()) return changes;
    const std::optional<Committed> landed =
        look_up(folded, found->second.commit, std::chrono::steady_clock::now() + reconnect_budget(),
                "an earlier commit's outcome is not known yet", true);
    ProfileChanges left = landed ? without_landed(changes, found->second.changes) : changes;
    if (landed) committed(folded, *landed, found->second.commit, true);
    doubts_.erase(found);
    return left;
}

void ContextSource::doubt(const Text& folded, const CommitId& commit, const ProfileChanges& changes)
{
    // A newer doubt of the context holds the older one's changes too (the host merged them).
    Doubt& kept = doubts_[folded];
    kept.commit = commit;
    kept.texts.clear();
    kept.changes.clear();
    const auto own = [&](TextView text) -> TextView { return kept.texts.emplace_back(text); };
    for (const Change& change : changes)
        kept.changes.push_back({change.kind, own(change.user), own(change.key), own(change.value)});
}

namespace {

// An array of strings (tag 0x2032) holding `texts`, for the empty variant `out`.
void write_texts(const std::vector<Text>& texts, CfVariant* out)
{
    cf::put_string_array(cf::string_array(texts,
                                          [](const Text& text) {
                                              // Checked before the cast to a signed 32-bit length,
                                              // which would otherwise turn negative or lose its
                                              // upper bits.
                                              if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
                                                  throw std::length_error("a user name is too long for a string");
                                              CFSTR made = nullptr;
                                              (void)CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), &made);
                                              return made;
                                          }),
                         out);
}

}  // namespace

CFRESULT ContextSource::read_changes(CFSTR contextName, uint64_t* revision, CfVariant* users, CfVariant* removedUsers,
                                     bool* wholeContext)
{
    if (revision == nullptr || users == nullptr || removedUsers == nullptr || wholeContext == nullptr)
        throw std::invalid_argument("no place to answer in");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const Text folded = folded_name(context);

    // Without a revision of its own, an instance that never loaded the context is told all of it;
    // one that found the store gone back, too.
    const bool went_back = rewound(folded);
    const std::optional<RevisionMark> from = went_back ? std::nullopt : mark_of(folded, *revision);
    ContextChanges changes = read_changes(read_changes_operation_, folded, from, writer_);
    if (changes.kind == ContextChanges::Kind::no_context) {
        // Stored once, as this instance saw (it loaded or committed the context, or found the
        // store gone back, which it was), and gone now (the store was restored from a copy older
        // than the context): the whole context is empty.
        const bool seen_stored = went_back || (from && (from->revision != 0 || from->own_commit));
        if (!seen_stored) return RESULT_NO_DATA;
        changes.kind = ContextChanges::Kind::whole;
        loaded(folded, RevisionMark{});
    }

    cf::unique_variant tree;
    cf::unique_variant removed;
    if (changes.kind != ContextChanges::Kind::nothing) {
        write_tree(changes.users, tree.get());
        if (!changes.removed.empty()) write_texts(changes.removed, removed.get());
    }
    seen(folded, RevisionMark{changes.revision, changes.commit}, changes.kind == ContextChanges::Kind::whole);
    // Nothing can fail from here on: the answer is handed over whole or not at all.
    (void)CfVariantClear(users);
    (void)CfVariantClear(removedUsers);
    *revision = changes.revision;
    *wholeContext = changes.kind == ContextChanges::Kind::whole;
    if (changes.kind == ContextChanges::Kind::nothing) return RESULT_FALSE;
    *users = tree.detach();
    *removedUsers = removed.detach();
    return RESULT_OK;
}

CFRESULT ContextSource::wait_for_change(CFSTR contextName, uint64_t revision, uint32_t timeoutMs)
{
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const Text folded = folded_name(context);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (rewound(folded)) return RESULT_OK;
    // An instance that never loaded the context waits for any other host's commit.
    RevisionMark from;
    if (std::optional<RevisionMark> seen_mark = mark_of(folded, revision)) from = std::move(*seen_mark);
    return wait_for_change(wait_operation_, folded, from, writer_, deadline) ? RESULT_OK : RESULT_FALSE;
}

namespace {

// How many revisions an instance remembers the commits of, per context: a host passes the
// revision it was last answered, or the one before when it could not use that answer.
constexpr std::size_t kKeptMarks = 8;

}  // namespace

void ContextSource::loaded(const Text& folded, const RevisionMark& revision)
{
    const std::lock_guard<std::mutex> lock(revisions_mutex_);
    loaded_[folded] = revision;
    marks_.erase(folded);
    own_.erase(folded);
    rewound_.erase(folded);
}

// A commit right after the loaded revision holds nothing new for this instance, so the loaded
// revision moves on with it: an instance that only commits stays current however many records
// the store prunes meanwhile.
void ContextSource::committed(const Text& folded, Committed revisions, const CommitId& commit, bool looked_up)
{
    const RevisionMark mark{revisions.after, revisions.after != revisions.before ? std::optional<CommitId>(commit)
                                                                                 : std::nullopt};
    const std::lock_guard<std::mutex> lock(revisions_mutex_);
    // The store is behind what this instance saw, or holds another commit where it saw one:
    // it went back (a restore, a failover), and what was seen since may be gone.
    const auto went_back = [&](Revision seen, const std::optional<CommitId>& made) {
        if (seen > revisions.before) return true;
        return seen == revisions.before && seen != 0 && made && revisions.before_commit &&
               *made != *revisions.before_commit;
    };
    bool back = false;
    if (const auto found = loaded_.find(folded); found != loaded_.end())
        back = back || went_back(found->second.revision, found->second.commit);
    if (const auto found = own_.find(folded); found != own_.end())
        back = back || went_back(found->second.revision, found->second.commit);
    if (const auto found = marks_.find(folded); found != marks_.end())
        for (const auto& [revision, made] : found->second) back = back || went_back(revision, made);
    // A commit looked up later says nothing of the store's state when it was made.
    if (back && !looked_up) rewound_[folded] = true;
    if (!mark.commit) return;
    const auto found = loaded_.find(folded);
    if (found != loaded_.end() && found->second.revision == revisions.before) found->second = mark;
    RevisionMark& own = own_[folded];
    if (mark.revision >= own.revision) own = mark;
}

void ContextSource::seen(const Text& folded, const RevisionMark& revision, bool whole)
{
    const std::lock_guard<std::mutex> lock(revisions_mutex_);
    // A whole answer holds every commit so far, this instance's own too.
    if (whole) {
        rewound_.erase(folded);
        own_.erase(folded);
    }
    auto& marks = marks_[folded];
    marks[revision.revision] = revision.commit;
    while (marks.size() > kKeptMarks) marks.erase(marks.begin());
}

std::optional<RevisionMark> ContextSource::loaded_revision(const Text& folded)
{
    const std::lock_guard<std::mutex> lock(revisions_mutex_);
    const auto found = loaded_.find(folded);
    return found != loaded_.end() ? std::optional<RevisionMark>(found->second) : std::nullopt;
}

bool ContextSource::rewound(const Text& folded)
{
    const std::lock_guard<std::mutex> lock(revisions_mutex_);
    const auto found = rewound_.find(folded);
    return found != rewound_.end() && found->second;
}

std::optional<RevisionMark> ContextSource::mark_of(const Text& folded, Revision revision)
{
    std::optional<RevisionMark> mark = revision == 0 ? loaded_revision(folded) : std::nullopt;
    const std::lock_guard<std::mutex> lock(revisions_mutex_);
    if (revision != 0) {
        mark = RevisionMark{revision, std::nullopt};
        if (const auto loaded = loaded_.find(folded); loaded != loaded_.end() && loaded->second.revision == revision)
            mark = loaded->second;
        else if (const auto marks = marks_.find(folded); marks != marks_.end())
            if (const auto found = marks->second.find(revision); found != marks->second.end()) mark->commit = found->second;
    }
    if (const auto own = own_.find(folded); mark && own != own_.end() && own->second.revision > mark->revision) {
        mark->own_revision = own->second.revision;
        mark->own_commit = own->second.commit;
    }
    return mark;
}

}  // namespace profile_source
