// Refresh and WaitForChange: what other hosts committed to a context's data source, brought in
// under this host's uncommitted changes, and a wait for such a commit.
//
// A refresh asks the data source for the users that other hosts' commits touched since the
// revision this host last brought in, each as the store holds it now. Each such user becomes
// that stored profile with this host's own changes applied on top by the rule a commit applies
// them with, so that the context then equals what a Commit followed by a fresh Initialize would
// show; users nobody else touched stay as they are. The changes stay uncommitted.
#include <optional>

#include "exchange/profile_exchange.h"
#include "module/trace.h"
#include "module/user_profile.h"

namespace VizAru {
namespace {

// The names of a string array variant (tag 0x2032); an empty variant holds none. Throws
// std::invalid_argument for anything else.
std::vector<CCfString> names_in(const CfVariant& value)
{
    std::vector<CCfString> names;
    if (value.vt == CF_VT_EMPTY) return names;
    if (value.vt != (CF_VT_STRING | CF_VT_ARRAY) || value.v.array == nullptr)
        throw std::invalid_argument("the removed users are not an array of strings");
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    if (CF_FAILED(CfSafeArrayGetBounds(value.v.array, &dims, &bounds)) || dims > 1)
        throw std::invalid_argument("the removed users are not a one-dimensional array");
    if (dims == 0 || bounds[0].count == 0) return names;
    cf::array_access access(value.v.array);
    const auto* elements = static_cast<const CFSTR*>(access.data());
    if (elements == nullptr) throw std::invalid_argument("the removed users cannot be read");
    for (uint32_t i = 0; i < bounds[0].count; ++i)
        if (elements[i] != nullptr && CfStringLen(elements[i]) != 0) names.push_back(CCfString::copy_of(elements[i]));
    return names;
}

}  // namespace

CFRESULT CUserProfile::sync_context(const SyncTexts& texts, CFSTR context, std::shared_ptr<ProfileContext>* found)
{
    if (CCfString::copy_of(context).empty()) {
        trace::message(trace::kFailure, texts.empty);
        return RESULT_INVALID_ARG;
    }
    {
        ReadGuard guard(lock_);
        *found = find_shared_context(contexts_, context);
    }
    if (!*found) {
        trace::with_argument(trace::kFailure, texts.not_found, context);
        return RESULT_NOT_FOUND;
    }
    // Own changes must be known to be kept on top: a source that cannot take change sets
    // cannot be refreshed either. What a data source cannot do is an answer, not a failure: a
    // host asks to find out, so it is not traced.
    if (!(*found)->source_sync || !(*found)->change_sink) return RESULT_NO_INTERFACE;
    return RESULT_OK;
}

CFRESULT CUserProfile::refresh(CFSTR context)
{
    std::shared_ptr<ProfileContext> found;
    static constexpr SyncTexts kTexts{u"CUserProfile::Refresh, SystemContext is empty",
                                      "CUserProfile::Refresh, Context %1 not found"};
    CF_RETURN_IF_FAILED(sync_context(kTexts, context, &found));
    // In turn with commits: a commit's changes are either all written before the refresh reads
    // or still all this host's own.
    std::unique_lock<std::recursive_mutex> turn;
    found = context_for_commit(context, turn);
    if (!found || !found->source_sync) return RESULT_NOT_FOUND;

    uint64_t revision = found->revision.load();
    cf::unique_variant stored;
    cf::unique_variant removed;
    bool whole = false;
    CFSTR name = CfCopyString(found->name.handle());
    if (name == nullptr) throw std::bad_alloc();
    const CFRESULT read = found->source_sync->ReadChanges(name, &revision, stored.get(), removed.get(), &whole);
    if (CF_FAILED(read) && read != RESULT_NO_DATA) {
        trace::with_code(trace::kFailure, "CUserProfile::Refresh, UserProfileDatasource failed, ErrCode %1:x ", read);
        return read;
    }
    if (read == RESULT_NO_DATA || read == RESULT_FALSE) {
        found->revision.store(revision);
        return RESULT_OK;
    }

    // Everything is read and prepared before the context changes.
    UserMap incoming;
    NamePool incoming_names;  // the context's own pool is the writers' while this runs unlocked
    if (stored->vt != CF_VT_EMPTY && !ImportUsers(*stored.get(), incoming, incoming_names)) {
        trace::message(trace::kFailure, u"CUserProfile::Refresh, UserProfileDatasource answered no profiles");
        return RESULT_FAIL;
    }
    std::vector<CCfString> gone;
    try {
        gone = names_in(*removed.get());
    } catch (const std::invalid_argument&) {
        trace::message(trace::kFailure, u"CUserProfile::Refresh, UserProfileDatasource answered no profiles");
        return RESULT_FAIL;
    }

    WriteGuard guard(lock_);
    ProfileContext& target = *found;
    if (target.unsent) {
        target.changes.take_back(*target.unsent, target.users);
        target.unsent.reset();
    }
    // The users to replace: those the answer holds or names as gone, and for a whole context
    // also every user it does not hold.
    std::vector<CCfString> touched;
    for (const auto& [user, keys] : incoming) touched.push_back(user);
    touched.insert(touched.end(), gone.begin(), gone.end());
    if (whole)
        for (const auto& [user, keys] : target.users)
            if (incoming.count(user) == 0) touched.push_back(user);

    // Each touched user as it becomes, staged in nodes of its own so that putting them in
    // place allocates nothing; the log as it becomes, copied.
    UserMap staged;
    std::vector<CCfString> erased;
    ChangeLog log = target.changes;
    for (const CCfString& user : touched) {
        if (staged.count(user) != 0) continue;
        std::optional<KeyMap> profile;
        const auto in = incoming.find(user);
        if (in != incoming.end()) profile = in->second;
        const auto before = target.users.find(user);
        apply_records(log.records_of(user, target.users), profile);
        log.rebase(user, before != target.users.end() ? &before->second : nullptr,
                   in != incoming.end() ? &in->second : nullptr);
        if (profile)
            staged.emplace(before != target.users.end() ? before->first : user, std::move(*profile));
        else
            erased.push_back(user);
    }

    for (const CCfString& user : erased) target.users.erase(user);
    while (!staged.empty()) {
        auto node = staged.extract(staged.begin());
        target.users.erase(node.key());
        target.users.insert(std::move(node));
    }
    std::swap(target.changes, log);
    target.revision.store(revision);
    return RESULT_OK;
}

CFRESULT CUserProfile::wait_for_change(CFSTR context, uint32_t timeout_ms)
{
    std::shared_ptr<ProfileContext> found;
    static constexpr SyncTexts kTexts{u"CUserProfile::WaitForChange, SystemContext is empty",
                                      "CUserProfile::WaitForChange, Context %1 not found"};
    CF_RETURN_IF_FAILED(sync_context(kTexts, context, &found));
    // No lock of the component is held while the data source waits; the context stays alive.
    CFSTR name = CfCopyString(found->name.handle());
    if (name == nullptr) throw std::bad_alloc();
    const CFRESULT waited = found->source_sync->WaitForChange(name, found->revision.load(), timeout_ms);
    if (CF_FAILED(waited))
        trace::with_code(trace::kFailure, "CUserProfile::WaitForChange, UserProfileDatasource failed, ErrCode %1:x ",
                         waited);
    return waited;
}

}  // namespace VizAru
