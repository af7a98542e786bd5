// What every data source does alike around its store: the reference count, the interfaces,
// one operation at a time per instance, the exchange shape of Load and Save, and the change sets
// of SaveChanges. For a host that hands over whole trees, the source keeps per context the tree
// this instance last loaded or saved, against which Save tells its own changes from those of
// other hosts; a host that asked for the change-set interface is spared that copy. A plug-in
// adds how a context is read and written, and what a failure means.
#ifndef USERPROFILE_COMMON_CONTEXT_SOURCE_H
#define USERPROFILE_COMMON_CONTEXT_SOURCE_H

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "exchange/map_object.h"
#include "plugins/common/profile_changes.h"
#include "plugins/common/profile_tree.h"
#include "userprofile/change_set.h"
#include "userprofile/userprofile.h"

namespace profile_source {

class ContextSource : public IUserProfileDatasource, public IUserProfileChangeSink {
public:
    uint32_t CF_CALL AddRef() noexcept final;
    uint32_t CF_CALL Release() noexcept final;
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept final;
    // The store is reached by the first Load or Save, so that creating a source costs nothing.
    CFRESULT CF_CALL Start() noexcept final;
    CFRESULT CF_CALL Stop() noexcept final;
    CFRESULT CF_CALL Load(CFSTR contextName, CfVariant* profiles) noexcept final;
    CFRESULT CF_CALL Save(CFSTR contextName, CfVariant* profiles) noexcept final;
    CFRESULT CF_CALL SaveChanges(CFSTR contextName, const UserProfileChange* changes, uint32_t count) noexcept final;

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
    ContextSource(const char* load_operation, const char* save_operation) noexcept
        : load_operation_(load_operation), save_operation_(save_operation)
    {
    }
    virtual ~ContextSource() = default;
    ContextSource(const ContextSource&) = delete;
    ContextSource& operator=(const ContextSource&) = delete;

    // Hands a new source out for CfCreateInstanceModule: `result` gets the interface asked for,
    // and the source is gone again when that was none of its own.
    static CFRESULT hand_out(ContextSource* made, const CfGuid* interfaceId, void** result);

    // The plug-in's part, always called under the instance's lock. `folded` is the context's
    // name as the module folds it; `context` as the host gave it.
    virtual Text folded_name(const Text& context) const = 0;
    virtual std::optional<Users> load_context(const char* operation, const Text& folded) = 0;
    virtual void save_context(const char* operation, const Text& folded, const Text& context,
                              const ProfileChanges& changes) = 0;
    // Whether `error` is the store's own failure, answered RESULT_FAIL; the plug-in drops here
    // what the failure spoiled. Any other error answers as its exception maps.
    virtual bool store_failed(const std::exception& error) = 0;
    // Writes the plug-in's level-2 line for a failed operation. `own_words` is false when
    // `reason` is the text of an exception from outside the store, which may need masking.
    virtual void trace_failure(const char* operation, const char* reason, bool own_words) = 0;

private:
    template <class Operation>
    CFRESULT guarded(const char* operation, Operation&& run) noexcept;
    CFRESULT load(CFSTR contextName, CfVariant* profiles);
    CFRESULT save(CFSTR contextName, const CfVariant* profiles);
    CFRESULT save_changes(CFSTR contextName, const UserProfileChange* changes, uint32_t count);

    const char* const load_operation_;
    const char* const save_operation_;
    std::mutex mutex_;
    std::map<Text, Users> seen_;  // per folded context name, for hosts that hand over trees
    std::atomic<bool> changes_taken_{false};
    CCfAtomicRefCount references_;
};

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_CONTEXT_SOURCE_H
