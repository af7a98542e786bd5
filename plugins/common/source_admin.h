// The administration interface of a data source (userprofile/source_admin.h), living inside the
// source: it shares the source's reference count and runs each operation as Load and Save run.
// A plug-in says how its store lists contexts and gives space back.
#ifndef USERPROFILE_COMMON_SOURCE_ADMIN_H
#define USERPROFILE_COMMON_SOURCE_ADMIN_H

#include <vector>

#include "plugins/common/context_source.h"
#include "userprofile/source_admin.h"

namespace profile_source {

class StoreAdministration {
public:
    // The names of the contexts that hold a user, as last committed, in any order.
    virtual std::vector<Text> stored_contexts() = 0;
    virtual void compact() = 0;

protected:
    ~StoreAdministration() = default;
};

class SourceAdmin final : public IUserProfileSourceAdmin {
public:
    // The operation names are those of the failure trace lines, e.g. "CUserProfileSqliteSource::Compact".
    SourceAdmin(ContextSource& owner, StoreAdministration& store, const char* list_operation,
                const char* compact_operation) noexcept
        : owner_(owner), store_(store), list_operation_(list_operation), compact_operation_(compact_operation)
    {
    }
    SourceAdmin(const SourceAdmin&) = delete;
    SourceAdmin& operator=(const SourceAdmin&) = delete;

    // A part of the source's own identity: its count and its answers are the source's.
    uint32_t CF_CALL AddRef() noexcept override { return owner_.AddRef(); }
    uint32_t CF_CALL Release() noexcept override { return owner_.Release(); }
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override
    {
        return owner_.QueryInterface(iid, out);
    }
    CFRESULT CF_CALL ListContexts(CfVariant* names) noexcept override;
    CFRESULT CF_CALL Compact() noexcept override;

    // What the source's further_interface answers.
    ICfUnknown* answer(const CfGuid* iid) noexcept
    {
        return iid != nullptr && CfGuidEqual(iid, &IID_IUserProfileSourceAdmin) ? this : nullptr;
    }

private:
    ContextSource& owner_;
    StoreAdministration& store_;
    const char* const list_operation_;
    const char* const compact_operation_;
};

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_SOURCE_ADMIN_H
