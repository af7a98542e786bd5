// What every data source does alike around its store: the reference count, the interfaces,
// one operation at a time per instance, the exchange shape of Load and Save, and the change sets
// of SaveChanges. For a host that hands over whole trees, the source keeps per context the tree
// this instance last loaded or saved, against which Save tells its own changes from those of
// other hosts; a host that asked for the change-set interface is spared that copy. A plug-in
// adds how a context is read and written, and what a failure means.
//
// For stations that share one store the source also answers the sync extension: it keeps per
// context the revision this instance loaded, moved on past its own commits while no other host
// committed in between, and hands the plug-in its writer identifier, under which its commits are
// recorded and left out of what it is told.
#ifndef USERPROFILE_COMMON_CONTEXT_SOURCE_H
#define USERPROFILE_COMMON_CONTEXT_SOURCE_H

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/cxx/implements.h"
#include "framework/mapobject/map_object.h"
#include "plugins/common/profile_changes.h"
#include "plugins/common/profile_rows.h"
#include "plugins/common/profile_tree.h"
#include "plugins/common/revisions.h"
#include "userprofile/change_set.h"
#include "userprofile/row_source.h"
#include "userprofile/source_sync.h"
#include "userprofile/user_source.h"
#include "userprofile/userprofile.h"

namespace profile_source {

class ContextSource
    : public cf::implements<ContextSource, IUserProfileDatasource, IUserProfileChangeSink, IUserProfileSourceSync,
                            IUserProfileRowSource, IUserProfileUserSource, IUserProfileUserNames> {
public:
    // A data source answers a null identifier as bad input.
    static constexpr CFRESULT null_iid_result = RESULT_INVALID_ARG;
    static constexpr cf::interface_row interface_table[] = {row<IUserProfileDatasource>(IID_ICfUnknown),
                                                            row<IUserProfileDatasource>(IID_IUserProfileDatasource),
                                                            row<IUserProfileSourceSync>(IID_IUserProfileSourceSync),
                                                            row<IUserProfileRowSource>(IID_IUserProfileRowSource),
                                                            row<IUserProfileUserSource>(IID_IUserProfileUserSource),
                                                            row<IUserProfileUserNames>(IID_IUserProfileUserNames)};

    // The store is reached by the first Load or Save, so that creating a source costs nothing.
    CFRESULT CF_CALL Start() noexcept final;
    CFRESULT CF_CALL Stop() noexcept final;
    CFRESULT CF_CALL Load(CFSTR contextName, CfVariant* profiles) noexcept final;
    CFRESULT CF_CALL Save(CFSTR contextName, CfVariant* profiles) noexcept final;
    // Load without a tree: traced under Load's name; a failure of the sink is answered untraced.
    CFRESULT CF_CALL LoadRows(CFSTR contextName, IUserProfileRowSink* sink) noexcept final;
    // The named users only, for a host that hands over change sets; traced under Load's name.
    CFRESULT CF_CALL LoadUsers(CFSTR contextName, const CFSTR* users, uint32_t count, IUserProfileRowSink* sink,
                               uint64_t* revision) noexcept final;
    // The stored users' names only; traced under Load's name.
    CFRESULT CF_CALL ListUsers(CFSTR contextName, IUserProfileRowSink* sink, uint64_t* revision) noexcept final;
    CFRESULT CF_CALL SaveChanges(CFSTR contextName, const UserProfileChange* changes, uint32_t count) noexcept final;
    CFRESULT CF_CALL ReadChanges(CFSTR contextName, uint64_t* revision, CfVariant* users, CfVariant* removedUsers,
                                 bool* wholeContext) noexcept final;
    // Takes none of the instance's lock: the plug-in waits on a connection of its own.
    CFRESULT CF_CALL WaitForChange(CFSTR contextName, uint64_t revision, uint32_t timeoutMs) noexcept final;

    // Runs an operation of a further interface as Load and Save run: under the instance's lock,
    // with a failure traced and answered as theirs are.
    CFRESULT administer(const char* operation, const std::function<CFRESULT()>& run) noexcept;

protected:
    // A further interface of the plug-in's own that QueryInterface answers (an object inside
    // the source that shares its reference count); null for none.
    virtual ICfUnknown* further_interface(const CfGuid* iid) noexcept
    {
        (void)iid;
        return nullptr;
    }

    // The operation names are those of the failure trace lines, e.g. "CUserProfileSqliteSource::Load".
    ContextSource(const char* load_operation, const char* save_operation, const char* read_changes_operation,
                  const char* wait_operation)
        : load_operation_(load_operation),
          save_operation_(save_operation),
          read_changes_operation_(read_changes_operation),
          wait_operation_(wait_operation),
          writer_(new_writer_id())
    {
    }
    virtual ~ContextSource() = default;

    // The plug-in's part, always called under the instance's lock. `folded` is the context's
    // name as the module folds it; `context` as the host gave it.
    virtual Text folded_name(const Text& context) const = 0;
    // `revision` receives the context's revision the answer holds, with its commit.
    virtual std::optional<Users> load_context(const char* operation, const Text& folded, RevisionMark& revision) = 0;
    // The same handed to `sink` as it is read; false when the store does not hold the context.
    // A store that cannot stream reads the whole context first.
    virtual bool stream_context(const char* operation, const Text& folded, RevisionMark& revision, RowSink& sink)
    {
        std::optional<Users> stored = load_context(operation, folded, revision);
        if (!stored) return false;
        (void)hand_over(*stored, sink);
        return true;
    }
    // The stored users named exactly `users` (folded names), as stored now, with the context's
    // revision; nothing when the store does not hold the context. A store that cannot read
    // users one by one reads the whole context and keeps those.
    virtual std::optional<Users> load_users(const char* operation, const Text& folded, const std::set<Text>& users,
                                            RevisionMark& revision)
    {
        std::optional<Users> stored = load_context(operation, folded, revision);
        if (!stored) return stored;
        Users kept;
        for (auto& [name, keys] : *stored)
            if (users.count(name) != 0) kept.emplace(name, std::move(keys));
        return kept;
    }
    // The folded names of the stored users, with the context's revision; nothing when the store
    // does not hold the context. A store that cannot list names alone reads the whole context.
    virtual std::optional<std::vector<Text>> user_names(const char* operation, const Text& folded, RevisionMark& revision)
    {
        std::optional<Users> stored = load_context(operation, folded, revision);
        if (!stored) return std::nullopt;
        std::vector<Text> names;
        names.reserve(stored->size());
        for (auto& entry : *stored) names.push_back(entry.first);
        return names;
    }
    // Records the commit as `commit` (its writer and sequence) and answers the revision before
    // and after it; throws CommitInDoubt when the store went away once the commit was sent.
    virtual Committed save_context(const char* operation, const Text& folded, const Text& context,
                                   const ProfileChanges& changes, const CommitId& commit) = 0;
    // The revision stored under `commit`, if the store holds it.
    virtual std::optional<Committed> find_commit(const char* operation, const Text& folded, const CommitId& commit) = 0;
    // What commits not recorded under `writer` changed after `from`; the whole context without
    // `from`, or when the store holds another commit under `from`.
    virtual ContextChanges read_changes(const char* operation, const Text& folded,
                                        const std::optional<RevisionMark>& from, const Text& writer) = 0;
    // Called without the instance's lock, on any number of threads at once, also while the
    // operations above run: true as soon as the store holds a commit of the context after
    // `from` not recorded under `writer` (or another commit under `from`), false at `deadline`.
    virtual bool wait_for_change(const char* operation, const Text& folded, const RevisionMark& from,
                                 const Text& writer, std::chrono::steady_clock::time_point deadline) = 0;
    // Whether `error` says that the store could not be reached, so that reaching it again may
    // tell a commit's outcome.
    virtual bool store_lost(const std::exception& error) = 0;
    // Whether `error`, thrown by wait_for_change, is the store's own failure (RESULT_FAIL); it
    // must touch nothing that the operations under the lock use.
    virtual bool wait_failed(const std::exception& error) = 0;
    // Whether `error` is the store's own failure, answered RESULT_FAIL; the plug-in drops here
    // what the failure spoiled. Any other error answers as its exception maps.
    virtual bool store_failed(const std::exception& error) = 0;
    // Writes the plug-in's level-2 line for a failed operation. `own_words` is false when
    // `reason` is the text of an exception from outside the store, which may need masking.
    virtual void trace_failure(const char* operation, const char* reason, bool own_words) = 0;

private:
    friend struct cf::access;
    // The change-set interface, which tells that the host hands over change sets, then the
    // plug-in's own.
    ICfUnknown* interface_outside_table(const CfGuid* iid) noexcept;
    // The one construct that answers failures at this source's interface, under `lock` when given.
    template <class Operation>
    CFRESULT answered(const char* operation, bool (ContextSource::*from_store)(const std::exception&), std::mutex* lock,
                      Operation&& run) noexcept;
    template <class Operation>
    CFRESULT guarded(const char* operation, Operation&& run) noexcept;
    template <class Operation>
    CFRESULT unlocked(const char* operation, Operation&& run) noexcept;
    CFRESULT load(CFSTR contextName, CfVariant* profiles);
    CFRESULT save(CFSTR contextName, const CfVariant* profiles);
    CFRESULT load_rows(CFSTR contextName, IUserProfileRowSink* sink);
    CFRESULT load_users(CFSTR contextName, const CFSTR* users, uint32_t count, IUserProfileRowSink* sink,
                        uint64_t* revision);
    CFRESULT list_users(CFSTR contextName, IUserProfileRowSink* sink, uint64_t* revision);
    CFRESULT save_changes(CFSTR contextName, const UserProfileChange* changes, uint32_t count);
    CFRESULT read_changes(CFSTR contextName, uint64_t* revision, CfVariant* users, CfVariant* removedUsers,
                          bool* wholeContext);
    CFRESULT wait_for_change(CFSTR contextName, uint64_t revision, uint32_t timeoutMs);
    // One commit under a new identity; a commit in doubt is looked up, and run again when it
    // was not made, until the reconnect budget runs out (OutcomeUnknown).
    Committed commit(const Text& folded, const Text& context, const ProfileChanges& changes);
    // The changes to write: those given, without what a commit in doubt of the context (its
    // changes merged into these) turns out to have written after all.
    ProfileChanges settle_doubt(const Text& folded, const ProfileChanges& changes);
    // Whether the commit in doubt was made, asking again until `deadline` (at least once with
    // `ask_once`); OutcomeUnknown, naming `reason`, then.
    std::optional<Committed> look_up(const Text& folded, const CommitId& commit,
                                     std::chrono::steady_clock::time_point deadline, const std::string& reason,
                                     bool ask_once);
    void doubt(const Text& folded, const CommitId& commit, const ProfileChanges& changes);
    void loaded(const Text& folded, const RevisionMark& revision);
    void committed(const Text& folded, Committed revisions, const CommitId& commit, bool looked_up);
    void seen(const Text& folded, const RevisionMark& revision, bool whole);
    std::optional<RevisionMark> loaded_revision(const Text& folded);
    // The mark this instance saw of `revision` (0: the loaded one); without its commit when
    // the instance never saw that revision.
    std::optional<RevisionMark> mark_of(const Text& folded, Revision revision);
    bool rewound(const Text& folded);

    const char* const load_operation_;
    const char* const save_operation_;
    const char* const read_changes_operation_;
    const char* const wait_operation_;
    const Text writer_;
    std::mutex mutex_;
    std::map<Text, Users> seen_;  // per folded context name, for hosts that hand over trees
    std::atomic<bool> changes_taken_{false};
    std::int64_t sequence_ = 0;  // this instance's commits so far
    // A commit whose outcome could not be told, per folded context name, with a copy of its
    // changes: the host keeps them and hands them over again merged into its next commit.
    struct Doubt {
        CommitId commit;
        std::deque<Text> texts;
        ProfileChanges changes;
    };
    std::map<Text, Doubt> doubts_;
    std::mutex revisions_mutex_;  // for the waits, which do not take mutex_
    // Per folded context name: the revision loaded, moved past own commits, and the newest
    // revisions this instance saw, with their commits.
    std::map<Text, RevisionMark> loaded_;
    std::map<Text, std::map<Revision, std::optional<CommitId>>> marks_;
    std::map<Text, RevisionMark> own_;  // the newest commit this instance made since it loaded
    // Contexts whose store this instance found gone back to an older state as it committed:
    // the next read answers the whole context, and waits wake at once.
    std::map<Text, bool> rewound_;
};

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_CONTEXT_SOURCE_H
