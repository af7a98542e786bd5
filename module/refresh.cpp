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

// The names of a string array variant (tag 0x2032) into `names`; an empty variant holds none.
// False for anything else: not an array of strings, not one dimension, or storage that cannot
// be reached.
bool names_in(const CfVariant& value, std::vector<CCfString>& names)
{
    if (value.vt == CF_VT_EMPTY) return true;
    if (value.vt != (CF_VT_STRING | CF_VT_ARRAY) || value.v.array == nullptr) return false;
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    if (CF_FAILED(CfSafeArrayGetBounds(value.v.array, &dims, &bounds)) || dims > 1) return false;
    if (dims == 0 || bounds[0].count == 0) return true;
    cf::array_access access(value.v.array);
    const auto* elements = static_cast<const CFSTR*>(access.data());
    if (elements == nullptr) return false;
    for (uint32_t i = 0; i < bounds[0].count; ++i)
        if (elements[i] != nullptr && CfStringLen(elements[i]) != 0) names.push_back(CCfString::copy_of(elements[i]));
    return true;
}

}  // namespace

CFRESULT CUserProfile::sync_context(const SyncTexts& texts, CFSTR context, std::shared_ptr<SourcedContext>* found)
{
    if (CCfString::copy_of(context).empty()) {
        trace::write(texts.empty);
        return RESULT_INVALID_ARG;
    }
    {
        ReadGuard guard(lock_);
        *found = contexts_.find_shared(context);
    }
    if (!*found) {
        trace::write(texts.not_found, context);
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
    std::shared_ptr<SourcedContext> found;
    static constexpr SyncTexts kTexts{messages::kRefreshEmpty, messages::kRefreshNoContext};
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
        trace::write(messages::kRefreshSourceFailed, read);
        return read;
    }
    if (read == RESULT_NO_DATA || read == RESULT_FALSE) {
        found->revision.store(revision);
        return RESULT_OK;
    }

    // Everything is read and prepared before the context changes.
    UserMap incoming;
    NamePool incoming_names;  // the context's own pool is the writers' while this runs unlocked
    if (stored->vt != CF_VT_EMPTY && !import_users(*stored.get(), incoming, incoming_names)) {
        trace::write(messages::kRefreshNoProfiles);
        return RESULT_FAIL;
    }
    std::vector<CCfString> gone;
    if (!names_in(*removed.get(), gone)) {
        trace::write(messages::kRefreshNoProfiles);
        return RESULT_FAIL;
    }

    UserMap untouched;  // let go of after the lock
    WriteGuard guard(lock_);
    if (found->partial) keep_touched(*found, incoming, gone, untouched);
    found->bring_in(incoming, gone, whole);
    found->revision.store(revision);
    return RESULT_OK;
}

CFRESULT CUserProfile::wait_for_change(CFSTR context, uint32_t timeout_ms)
{
    std::shared_ptr<SourcedContext> found;
    static constexpr SyncTexts kTexts{messages::kWaitEmpty, messages::kWaitNoContext};
    CF_RETURN_IF_FAILED(sync_context(kTexts, context, &found));
    // No lock of the component is held while the data source waits; the context stays alive.
    CFSTR name = CfCopyString(found->name.handle());
    if (name == nullptr) throw std::bad_alloc();
    const CFRESULT waited = found->source_sync->WaitForChange(name, found->revision.load(), timeout_ms);
    if (CF_FAILED(waited))
        trace::write(messages::kWaitSourceFailed, waited);
    return waited;
}

}  // namespace VizAru
