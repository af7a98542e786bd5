// Commit: what changed in the context (or, for a data source that takes only whole trees, the
// whole context) handed to the context's own data source. What is handed over is taken in one
// short step under the component's lock; the data source then runs under the context's commit
// turn only, so that reads and changes go on meanwhile and commits of one context keep their order.
#include "exchange/profile_exchange.h"
#include "module/trace.h"
#include "module/user_profile.h"
#include "userprofile/change_set.h"

namespace VizAru {
namespace {

// The store records changes in the kinds a change set hands over, so that a record goes to the
// data source as it is.
constexpr bool same_kind(ChangeRecord::Kind kind, UserProfileChangeKind published)
{
    return static_cast<uint32_t>(kind) == static_cast<uint32_t>(published);
}
static_assert(same_kind(ChangeRecord::Kind::user_present, USERPROFILE_USER_PRESENT));
static_assert(same_kind(ChangeRecord::Kind::user_removed, USERPROFILE_USER_REMOVED));
static_assert(same_kind(ChangeRecord::Kind::user_dropped, USERPROFILE_USER_DROPPED));
static_assert(same_kind(ChangeRecord::Kind::key_present, USERPROFILE_KEY_PRESENT));
static_assert(same_kind(ChangeRecord::Kind::key_removed, USERPROFILE_KEY_REMOVED));
static_assert(same_kind(ChangeRecord::Kind::key_dropped, USERPROFILE_KEY_DROPPED));
static_assert(same_kind(ChangeRecord::Kind::value_added, USERPROFILE_VALUE_ADDED));
static_assert(same_kind(ChangeRecord::Kind::value_removed, USERPROFILE_VALUE_REMOVED));

// A name as the exchange shape carries it: its text up to the first zero unit (an entry name of
// the exported tree), so that a change set and a whole tree name users and keys alike. Values
// go whole, as the strings of the tree's value entries do.
CFSTR exchange_text(const CCfString& held, std::vector<CCfString>& made)
{
    const CFSTR handle = held.handle();
    if (handle != nullptr && std::char_traits<char16_t>::length(handle) == held.length()) return handle;
    made.push_back(CCfString::from_text(held.text()));
    return made.back().handle();
}

// The records as the data source receives them; the strings stay the records' own, or those
// made in `made`.
std::vector<UserProfileChange> handed_over(const std::vector<ChangeRecord>& records, std::vector<CCfString>& made)
{
    std::vector<UserProfileChange> out;
    out.reserve(records.size());
    for (const ChangeRecord& record : records) {
        const bool keyed = record.kind != ChangeRecord::Kind::user_present && record.kind != ChangeRecord::Kind::user_removed &&
                           record.kind != ChangeRecord::Kind::user_dropped;
        const bool valued = record.kind == ChangeRecord::Kind::value_added || record.kind == ChangeRecord::Kind::value_removed;
        out.push_back({static_cast<uint32_t>(record.kind), 0, exchange_text(record.user, made),
                       keyed ? exchange_text(record.key, made) : nullptr, valued ? record.value.handle() : nullptr});
    }
    return out;
}

}  // namespace

std::shared_ptr<SourcedContext> CUserProfile::context_for_commit(CFSTR context, std::unique_lock<std::recursive_mutex>& turn)
{
    // The turn is taken outside the component's lock; a context that Initialize replaced
    // meanwhile is looked up again, so that a commit always writes the context callers see.
    for (;;) {
        std::shared_ptr<SourcedContext> found;
        {
            ReadGuard guard(lock_);
            found = contexts_.find_shared(context);
        }
        if (!found) return found;
        turn = std::unique_lock<std::recursive_mutex>(found->commit_turn);
        ReadGuard guard(lock_);
        if (contexts_.find(context) == found.get()) return found;
        turn.unlock();
    }
}

CFRESULT CUserProfile::commit_changes(SourcedContext& context)
{
    ChangeLog taken;
    std::vector<ChangeRecord> records;
    std::vector<UserProfileChange> changes;
    std::vector<CCfString> made;
    CFSTR name = nullptr;
    {
        WriteGuard guard(lock_);
        records = context.pending_records();
        changes = handed_over(records, made);
        name = CfCopyString(context.name.handle());
        if (name == nullptr) throw std::bad_alloc();
        // Nothing below can fail until the data source has answered.
        taken = context.take_changes();
    }
    // A failed write keeps its changes for the next Commit, which merges them with what changed
    // meanwhile.
    auto keep = [&] {
        WriteGuard guard(lock_);
        context.keep_unsent(std::move(taken));
    };
    CFRESULT saved = RESULT_FAIL;
    // The one catch inside the component: a data source that throws (it is outside code, its
    // slot is not noexcept) has not written, so its changes are kept as for a failed write before
    // the exception goes on to the operation's converter. Keeping them may itself throw, which a
    // destructor could not do.
    try {
        saved = context.change_sink->SaveChanges(name, changes.data(), static_cast<uint32_t>(changes.size()));
    } catch (...) {
        keep();
        throw;
    }
    if (CF_FAILED(saved)) keep();
    return saved;
}

CFRESULT CUserProfile::commit_tree(SourcedContext& context)
{
    cf::unique_variant tree;
    {
        // Readers go on while the tree is made; changes wait for it.
        ReadGuard guard(lock_);
        ExportProfiles(context, tree.get());
    }
    return save_exported(context.data_source.get(), context, tree);
}

CFRESULT CUserProfile::commit(CFSTR context)
{
    const CCfString name = CCfString::copy_of(context);
    if (name.empty()) {
        trace::write(messages::kCommitEmpty);
        return RESULT_INVALID_ARG;
    }
    if (!data_source_initialized_.load()) {
        trace::write(messages::kCommitNotInitialized);
        return RESULT_INVALID_ARG;
    }

    // The context outlives its turn: a Save that replaced it may have left this the last reference.
    std::shared_ptr<SourcedContext> found;
    std::unique_lock<std::recursive_mutex> turn;
    found = context_for_commit(context, turn);
    if (!found) {
        trace::write(messages::kCommitNoContext, context);
        return RESULT_NOT_FOUND;
    }
    if (!found->data_source || found->name.empty()) return RESULT_INVALID_ARG;
    // A context loaded on touch holds changes of the users it loaded only, which a change set
    // carries as they are; a whole tree must hold every user.
    if (found->change_sink) return commit_changes(*found);
    CF_RETURN_IF_FAILED(make_whole(context));
    return commit_tree(*found);
}

}  // namespace VizAru
