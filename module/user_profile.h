// CUserProfile: the one class the module creates, the boundary over the store. Its identity and
// lifetime live in module/user_profile.cpp; each operation (arguments, checks in their order,
// the lock, the data source, trace messages) lives in the module/ file named after it, over the
// store's ProfileContext.
#ifndef USERPROFILE_USER_PROFILE_H
#define USERPROFILE_USER_PROFILE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/cxx/atomic_ref_count.h"
#include "framework/cxx/implements.h"
#include "module/co_class.h"
#include "module/exception_stage.h"
#include "module/messages.h"
#include "module/sourced_context.h"
#include "userprofile/on_touch.h"
#include "store/folded_name.h"
#include "store/profile_lock.h"

namespace VizAru {

// The counter stays among the class's own fields, after the flag and the lock, as the layout is
// pinned.
class CUserProfile final
    : public cf::CCfCoClass,
      public cf::implements<CUserProfile, cf::counter_in_class, IUserProfileComponent, IUserProfileSync,
                            IUserProfileReplace, IUserProfileOnTouch> {
public:
    static CUserProfile* create();  // count 0; throws std::bad_alloc

    void CF_CALL Destroy(uint32_t flags) noexcept override;

    CFRESULT CF_CALL Start() noexcept override { return RESULT_OK; }
    CFRESULT CF_CALL Stop() noexcept override { return RESULT_OK; }
    CFRESULT CF_CALL Initialize(CFSTR systemContext) noexcept override;
    CFRESULT CF_CALL Read(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept override;
    CFRESULT CF_CALL Add(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept override;
    CFRESULT CF_CALL Update(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept override;
    CFRESULT CF_CALL Remove(CFSTR context, CFSTR user, CFSTR key, CfVariant* value) noexcept override;
    CFRESULT CF_CALL RemoveKey(CFSTR context, CFSTR user, CFSTR key) noexcept override;
    CFRESULT CF_CALL RemoveUser(CFSTR context, CFSTR user) noexcept override;
    CFRESULT CF_CALL ReadAll(CFSTR context, CFSTR user, CfVariant* profile) noexcept override;
    CFRESULT CF_CALL Commit(CFSTR context) noexcept override;
    CFRESULT CF_CALL Refresh(CFSTR context) noexcept override;
    CFRESULT CF_CALL WaitForChange(CFSTR context, uint32_t timeoutMs) noexcept override;
    CFRESULT CF_CALL StartReplace(CFSTR context) noexcept override;
    CFRESULT CF_CALL InitializeOnTouch(CFSTR systemContext) noexcept override;

    // One identity: the component's interfaces are one pointer; the sync, replace and on-touch
    // interfaces are other tables of the same object, sharing its count.
    static constexpr cf::interface_row interface_table[] = {
        row<IUserProfileComponent>(IID_ICfUnknown), row<IUserProfileComponent>(IID_ICfComponentLifecycle),
        row<IUserProfileComponent>(IID_IUserProfileComponent), row<IUserProfileSync>(IID_IUserProfileSync),
        row<IUserProfileReplace>(IID_IUserProfileReplace), row<IUserProfileOnTouch>(IID_IUserProfileOnTouch)};

private:
    friend struct cf::access;
    CUserProfile();
    ~CUserProfile();

    // `stage` tells the converter which of Initialize's steps an exception came from.
    // `on_touch`: users load when first read, where the data source allows it.
    CFRESULT initialize(CFSTR systemContext, ExceptionStage& stage, bool on_touch);
    // For a context whose users load when first read: loads the user unless it was read before
    // (module/on_touch.cpp). The data source's failure; RESULT_OK also when there is no such
    // context, which the caller then finds.
    CFRESULT touch_user(CFSTR context, const FoldedName& user);
    // Loads the whole of such a context, which from then on is as Initialize loads it, with the
    // changes made to its touched users kept; RESULT_OK at once for any other context or none.
    CFRESULT make_whole(CFSTR context);
    template <class Operation>
    CFRESULT whole_then(CFSTR context, Operation&& operation);
    // A change of one user: `change` runs under the exclusive lock with the context (null when
    // there is none), once the user is loaded if the context loads users when first touched.
    template <class Change>
    CFRESULT change_user(CFSTR context, const FoldedName& user, Change&& change);
    // Refresh of a context loaded on touch: what came in for users not touched yet goes to
    // `untouched`, as they load as stored when first touched. Under the exclusive lock.
    static void keep_touched(const SourcedContext& context, UserMap& incoming, std::vector<CCfString>& gone,
                             UserMap& untouched);
    CFRESULT read(CFSTR context, CFSTR user, CFSTR key, CfVariant* value);
    CFRESULT add(CFSTR context, CFSTR user, CFSTR key, CfVariant* value);
    CFRESULT update(CFSTR context, CFSTR user, CFSTR key, CfVariant* value);
    CFRESULT remove(CFSTR context, CFSTR user, CFSTR key, CfVariant* value);
    CFRESULT remove_key(CFSTR context, CFSTR user, CFSTR key);
    CFRESULT remove_user(CFSTR context, CFSTR user);
    CFRESULT read_all(CFSTR context, CFSTR user, CfVariant* profile);
    CFRESULT commit(CFSTR context);
    // The context that `context` finds, with its commit turn taken; null when there is none.
    // Commit, Refresh and Initialize replacing the context take their turns through it.
    std::shared_ptr<SourcedContext> context_for_commit(CFSTR context, std::unique_lock<std::recursive_mutex>& turn);
    CFRESULT commit_changes(SourcedContext& context);
    CFRESULT commit_tree(SourcedContext& context);
    CFRESULT refresh(CFSTR context);
    CFRESULT wait_for_change(CFSTR context, uint32_t timeout_ms);
    CFRESULT start_replace(CFSTR context);
    // The context a Refresh or WaitForChange names, with its sync interface; traces and answers
    // the failure otherwise.
    struct SyncTexts {
        const messages::None& empty;
        const messages::Argument& not_found;
    };
    CFRESULT sync_context(const SyncTexts& texts, CFSTR context, std::shared_ptr<SourcedContext>* found);

    // Finds the user's key under the lock, tracing what RemoveKey reports when the context, the
    // user or the key is missing.
    CFRESULT find_key(CFSTR context, CFSTR user, const FoldedName& user_name, const FoldedName& key_name,
                      KeyPlace* place, ProfileContext** in);

    std::atomic<bool> data_source_initialized_{false};
    ProfileLock lock_;
    cf::CCfAtomicRefCount references_;
    ContextStore contexts_;
};

// In a context loaded on touch the user is loaded first, as a Read loads it, so that the change
// applies to the user as stored and the change set names only users that were loaded; looked at
// again after the load, as the context may have been replaced or made whole meanwhile.
template <class Change>
CFRESULT CUserProfile::change_user(CFSTR context, const FoldedName& user, Change&& change)
{
    for (;;) {
        {
            WriteGuard guard(lock_);
            SourcedContext* found = contexts_.find(context);
            if (found == nullptr || !found->partial || found->touched.count(user.probe()) != 0) return change(found);
        }
        const CFRESULT touched = touch_user(context, user);
        if (CF_FAILED(touched)) return touched;
    }
}

}  // namespace VizAru

#endif  // USERPROFILE_USER_PROFILE_H
