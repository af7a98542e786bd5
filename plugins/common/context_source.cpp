#include "plugins/common/context_source.h"

#include <limits>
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
    return guarded(load_operation_, [&] { return load(name.get(), profiles); });
}

CFRESULT ContextSource::LoadRows(CFSTR contextName, IUserProfileRowSink* sink) noexcept
{
    const cf::unique_string name(contextName);
    return guarded(load_operation_, [&] { return load_rows(name.get(), sink); });
}

CFRESULT ContextSource::Save(CFSTR contextName, CfVariant* profiles) noexcept
{
    const cf::unique_string name(contextName);
    return guarded(save_operation_, [&] { return save(name.get(), profiles); });
}

CFRESULT ContextSource::SaveChanges(CFSTR contextName, const UserProfileChange* changes, uint32_t count) noexcept
{
    const cf::unique_string name(contextName);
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
            return store ? RESULT_FAIL : failure.result;
        });
    });
}

template <class Operation>
CFRESULT ContextSource::guarded(const char* operation, Operation&& run) noexcept
{
    return answered(operation, &ContextSource::store_failed, &mutex_, std::forward<Operation>(run));
}

template <class Operation>
CFRESULT ContextSource::unlocked(const char* operation, Operation&& run) noexcept
{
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

    Revision revision = 0;
    std::optional<Users> stored = load_context(load_operation_, folded, revision);
    if (!stored) {
        seen_.erase(folded);
        loaded(folded, 0);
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

    Revision revision = 0;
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
        loaded(folded, 0);
        return RESULT_NO_DATA;
    }
    if (changes_taken_.load()) seen_.erase(folded);
    loaded(folded, revision);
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
    committed(folded, save_context(save_operation_, folded, context, changes_between(seen, saved), writer_));
    seen = std::move(saved);
    return RESULT_OK;
}

CFRESULT ContextSource::save_changes(CFSTR contextName, const UserProfileChange* changes, uint32_t count)
{
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const ProfileChanges read = changes_of(changes, count);
    const Text folded = folded_name(context);
    committed(folded, save_context(save_operation_, folded, context, read, writer_));
    return RESULT_OK;
}

namespace {

// An array of strings (tag 0x2032) holding `texts`, for the empty variant `out`.
void write_texts(const std::vector<Text>& texts, CfVariant* out)
{
    cf::put_string_array(cf::string_array(texts,
                                          [](const Text& text) {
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

    // Without a revision of its own, an instance that never loaded the context is told all of it.
    const std::optional<Revision> from = *revision != 0 ? std::optional<Revision>(*revision) : loaded_revision(folded);
    ContextChanges changes = read_changes(read_changes_operation_, folded, from, writer_);
    if (changes.kind == ContextChanges::Kind::no_context) return RESULT_NO_DATA;

    cf::unique_variant tree;
    cf::unique_variant removed;
    if (changes.kind != ContextChanges::Kind::nothing) {
        write_tree(changes.users, tree.get());
        if (!changes.removed.empty()) write_texts(changes.removed, removed.get());
    }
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
    // An instance that never loaded the context waits for any other host's commit.
    const Revision from = revision != 0 ? revision : loaded_revision(folded).value_or(0);
    return wait_for_change(wait_operation_, folded, from, writer_, deadline) ? RESULT_OK : RESULT_FALSE;
}

void ContextSource::loaded(const Text& folded, Revision revision)
{
    const std::lock_guard<std::mutex> lock(revisions_mutex_);
    loaded_[folded] = revision;
}

// A commit right after the loaded revision holds nothing new for this instance, so the loaded
// revision moves on with it: an instance that only commits stays current however many records
// the store prunes meanwhile.
void ContextSource::committed(const Text& folded, Committed revisions)
{
    const std::lock_guard<std::mutex> lock(revisions_mutex_);
    const auto found = loaded_.find(folded);
    if (found != loaded_.end() && found->second == revisions.before) found->second = revisions.after;
}

std::optional<Revision> ContextSource::loaded_revision(const Text& folded)
{
    const std::lock_guard<std::mutex> lock(revisions_mutex_);
    const auto found = loaded_.find(folded);
    return found != loaded_.end() ? std::optional<Revision>(found->second) : std::nullopt;
}

}  // namespace profile_source
