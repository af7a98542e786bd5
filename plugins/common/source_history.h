// The history interface of a data source (userprofile/source_history.h), living inside the
// source: it shares the source's reference count and runs each operation as Load and Save run.
// A plug-in says how its store lists a context's kept revision records.
#ifndef USERPROFILE_COMMON_SOURCE_HISTORY_H
#define USERPROFILE_COMMON_SOURCE_HISTORY_H

#include <cstdint>
#include <optional>

#include "plugins/common/context_source.h"
#include "plugins/common/revisions.h"
#include "userprofile/source_history.h"

namespace profile_source {

class StoreHistory {
public:
    // The kept records of the context named `context` (as the host gave it) after `after`, the
    // newest `last` of them when not 0; nothing when the store does not hold the context.
    virtual std::optional<RevisionList> revisions_of(const Text& context, Revision after, std::uint32_t last) = 0;

protected:
    ~StoreHistory() = default;
};

class SourceHistory final : public IUserProfileSourceHistory {
public:
    SourceHistory(ContextSource& owner, StoreHistory& store, const char* operation) noexcept
        : owner_(owner), store_(store), operation_(operation)
    {
    }
    SourceHistory(const SourceHistory&) = delete;
    SourceHistory& operator=(const SourceHistory&) = delete;

    // A part of the source's own identity: its count and its answers are the source's.
    uint32_t CF_CALL AddRef() noexcept override { return owner_.AddRef(); }
    uint32_t CF_CALL Release() noexcept override { return owner_.Release(); }
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override
    {
        return owner_.QueryInterface(iid, out);
    }
    CFRESULT CF_CALL ReadRevisions(CFSTR contextName, uint64_t after, uint32_t last, CfVariant* records,
                                   uint64_t* revision, bool* pruned) noexcept override;

    ICfUnknown* answer(const CfGuid* iid) noexcept
    {
        return iid != nullptr && CfGuidEqual(iid, &IID_IUserProfileSourceHistory) ? this : nullptr;
    }

private:
    ContextSource& owner_;
    StoreHistory& store_;
    const char* const operation_;
};

// The records as the interface hands them out, in `out` (empty before). Throws std::bad_alloc.
void write_revisions(const std::vector<RevisionRecord>& records, CfVariant* out);

}  // namespace profile_source

#endif  // USERPROFILE_COMMON_SOURCE_HISTORY_H
