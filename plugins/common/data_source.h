// The skeleton of a data-source plug-in: a plug-in writes its store (below: SourceStore) and
// defines `profile_source::this_source`; the source object around the store, the module's
// entry points and load-time state (source_module.cpp, the object library
// cfprofilesource_module), the trace engine and the administration interface come from here.
#ifndef USERPROFILE_COMMON_DATA_SOURCE_H
#define USERPROFILE_COMMON_DATA_SOURCE_H

#include <chrono>
#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "plugins/common/context_source.h"
#include "plugins/common/source_admin.h"
#include "plugins/common/source_history.h"
#include "plugins/common/source_trace.h"

namespace profile_source {

using SourceFactory = CFRESULT (*)(std::string creation, const CfGuid* interfaceId, void** result);

// What a plug-in says of itself. Constant-initialized, so that the module's load-time state,
// made before any other global of the module, may read it.
struct SourceDefinition {
    const CfGuid* class_id;    // the one class CfCreateInstanceModule makes
    const char* class_name;    // names the operations of the trace lines: "<class_name>::Load"
    const char* component;     // of the trace engine, category Core
    const char* failure_line;  // %1 operation, %2 the store's label, %3 the reason
    SourceFactory create;      // DataSource<Store>::create
};

// Defined by each plug-in, once.
extern const SourceDefinition this_source;

// The name lower-cased unit by unit under the module's folding locale, exactly as the component
// folds it, so that "Plant1" and "PLANT1" reach one stored context.
Text folded(const Text& name);

// What a plug-in's store does for one source instance; the source calls every operation but
// the wait under the instance's lock. `creation` is the creation string in UTF-8 up to its first
// zero unit, empty when there is none; constructing reaches nothing, so that creating a source
// costs nothing. Failures are thrown.
template <class Store>
concept SourceStore = requires(Store store, const char* operation, const Text& text, const RevisionMark& revision,
                               RevisionMark& out, const std::optional<RevisionMark>& from, const CommitId& commit,
                               const ProfileChanges& changes, std::chrono::steady_clock::time_point deadline,
                               const std::exception& error) {
    requires std::constructible_from<Store, std::string>;
    { store.load(operation, text, out) } -> std::same_as<std::optional<Users>>;  // `out`: the revision read
    // Records the commit as `commit` and answers the revision before and after it; throws
    // CommitInDoubt when the store went away after the commit was sent.
    { store.save(operation, text, text, changes, commit) } -> std::same_as<Committed>;
    // The revision recorded as `commit`, if the store holds it.
    { store.find_commit(operation, text, commit) } -> std::same_as<std::optional<Committed>>;
    { store.changes_since(operation, text, from, text) } -> std::same_as<ContextChanges>;
    // Without the instance's lock, on any number of threads at once (ContextSource::wait_for_change).
    { store.wait(operation, text, revision, text, deadline) } -> std::same_as<bool>;
    // Whether the error is the store's own failure (RESULT_FAIL); failed() drops what it spoiled.
    { store.wait_failed(error) } -> std::same_as<bool>;
    { store.failed(error) } -> std::same_as<bool>;
    // Whether the error says the store could not be reached (reaching it again may help).
    { store.lost(error) } -> std::same_as<bool>;
    // The store in failure lines: a file, a server (never a password).
    { store.label() } -> std::same_as<std::string>;
    { store.stored_contexts() } -> std::same_as<std::vector<Text>>;
    { store.compact() };
};

// The operation names of the trace lines, "<class_name>::Load" and so on, made once per module.
struct OperationNames {
    std::string load, save, read_changes, wait, list, compact, read_revisions;
};
const OperationNames& operation_names(const char* class_name);

template <SourceStore Store>
class DataSource final : public ContextSource, private StoreAdministration, private StoreHistory {
public:
    static CFRESULT create(std::string creation, const CfGuid* interfaceId, void** result)
    {
        static_assert(!std::is_destructible_v<DataSource>, "only the last Release destroys a source");
        return cf::make<DataSource>(operation_names(this_source.class_name), std::move(creation))
            ->QueryInterface(interfaceId, result);
    }

private:
    friend struct cf::access;
    DataSource(const OperationNames& names, std::string creation)
        : ContextSource(names.load.c_str(), names.save.c_str(), names.read_changes.c_str(), names.wait.c_str()),
          store_(std::move(creation)),
          admin_(*this, *this, names.list.c_str(), names.compact.c_str()),
          history_(*this, *this, names.read_revisions.c_str())
    {
    }
    ~DataSource() override = default;

    Text folded_name(const Text& context) const override { return folded(context); }
    std::optional<Users> load_context(const char* operation, const Text& folded, RevisionMark& revision) override
    {
        return store_.load(operation, folded, revision);
    }
    // A store that reads its rows in the order the sink takes them hands them over as it reads.
    bool stream_context(const char* operation, const Text& folded, RevisionMark& revision, RowSink& sink) override
    {
        if constexpr (requires { { store_.load_rows(operation, folded, revision, sink) } -> std::same_as<bool>; })
            return store_.load_rows(operation, folded, revision, sink);
        else
            return ContextSource::stream_context(operation, folded, revision, sink);
    }
    // A store that reads users one by one reads only those.
    std::optional<Users> load_users(const char* operation, const Text& folded, const std::set<Text>& users,
                                    RevisionMark& revision) override
    {
        if constexpr (requires {
                          { store_.load_users(operation, folded, users, revision) } -> std::same_as<std::optional<Users>>;
                      }) {
            return store_.load_users(operation, folded, users, revision);
        } else {
            return ContextSource::load_users(operation, folded, users, revision);
        }
    }
    // A store that lists names alone reads no profile for them.
    std::optional<std::vector<Text>> user_names(const char* operation, const Text& folded, RevisionMark& revision) override
    {
        if constexpr (requires {
                          { store_.user_names(operation, folded, revision) } -> std::same_as<std::optional<std::vector<Text>>>;
                      }) {
            return store_.user_names(operation, folded, revision);
        } else {
            return ContextSource::user_names(operation, folded, revision);
        }
    }
    Committed save_context(const char* operation, const Text& folded, const Text& context,
                           const ProfileChanges& changes, const CommitId& commit) override
    {
        return store_.save(operation, folded, context, changes, commit);
    }
    std::optional<Committed> find_commit(const char* operation, const Text& folded, const CommitId& commit) override
    {
        return store_.find_commit(operation, folded, commit);
    }
    ContextChanges read_changes(const char* operation, const Text& folded, const std::optional<RevisionMark>& from,
                                const Text& writer) override
    {
        return store_.changes_since(operation, folded, from, writer);
    }
    bool wait_for_change(const char* operation, const Text& folded, const RevisionMark& from, const Text& writer,
                         std::chrono::steady_clock::time_point deadline) override
    {
        return store_.wait(operation, folded, from, writer, deadline);
    }
    bool wait_failed(const std::exception& error) override { return store_.wait_failed(error); }
    bool store_failed(const std::exception& error) override { return store_.failed(error); }
    bool store_lost(const std::exception& error) override { return store_.lost(error); }
    // A store whose labels or reasons may quote a secret masks the reasons that are not its own
    // words (masked()); its own messages are masked where it makes them.
    void trace_failure(const char* operation, const char* reason, bool own_words) override
    {
        if constexpr (requires { { store_.masked(reason) } -> std::same_as<std::string>; }) {
            if (!own_words) {
                trace::failure(operation, store_.label().c_str(), store_.masked(reason).c_str());
                return;
            }
        }
        trace::failure(operation, store_.label().c_str(), reason);
    }
    ICfUnknown* further_interface(const CfGuid* iid) noexcept override
    {
        if (ICfUnknown* admin = admin_.answer(iid)) return admin;
        if constexpr (keeps_history) return history_.answer(iid);
        return nullptr;
    }
    // A store that lists its revision records answers the history extension.
    static constexpr bool keeps_history = requires(Store store, const char* operation, const Text& text) {
        { store.revisions(operation, text, Revision{}, std::uint32_t{}) } -> std::same_as<std::optional<RevisionList>>;
    };
    std::optional<RevisionList> revisions_of(const Text& context, Revision after, std::uint32_t last) override
    {
        if constexpr (keeps_history)
            return store_.revisions(history_operation_, folded(context), after, last);
        else
            return std::nullopt;
    }
    std::vector<Text> stored_contexts() override { return store_.stored_contexts(); }
    void compact() override { store_.compact(); }

    Store store_;
    SourceAdmin admin_;
    SourceHistory history_;
    const char* history_operation_ = operation_names(this_source.class_name).read_revisions.c_str();
};

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_DATA_SOURCE_H
