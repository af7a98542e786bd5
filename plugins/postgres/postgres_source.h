// CUserProfilePostgresSource: the data source that keeps profiles on a PostgreSQL server, one
// connection per instance, made at the first Load or Save and made again after it was lost.
#ifndef USERPROFILE_POSTGRES_SOURCE_H
#define USERPROFILE_POSTGRES_SOURCE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "exchange/map_object.h"
#include "plugins/postgres/context_store.h"
#include "userprofile/userprofile.h"

namespace postgres_source {

class CUserProfilePostgresSource final : public IUserProfileDatasource {
public:
    // `target` is the libpq connection string or URI (UTF-8); empty for libpq's defaults
    // (PGHOST, PGDATABASE, ... of the environment).
    static CFRESULT create(std::string target, const CfGuid* interfaceId, void** result);

    uint32_t CF_CALL AddRef() noexcept override;
    uint32_t CF_CALL Release() noexcept override;
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override;
    CFRESULT CF_CALL Start() noexcept override;
    CFRESULT CF_CALL Stop() noexcept override;
    CFRESULT CF_CALL Load(CFSTR contextName, CfVariant* profiles) noexcept override;
    CFRESULT CF_CALL Save(CFSTR contextName, CfVariant* profiles) noexcept override;

private:
    explicit CUserProfilePostgresSource(std::string target) : target_(std::move(target)) {}
    ~CUserProfilePostgresSource() = default;

    template <class Operation>
    CFRESULT guarded(const char* operation, Operation&& run) noexcept;
    CFRESULT load(CFSTR contextName, CfVariant* profiles);
    CFRESULT save(CFSTR contextName, const CfVariant* profiles);
    ContextStore& store();
    // Runs `work` on the store with retries; a connection found gone at BEGIN, made by an earlier
    // call, is made again once (the server restarted since), since nothing had been sent yet.
    template <class Work>
    void on_store(const char* operation, Work&& work);

    const ConnectionString target_;
    std::mutex mutex_;
    std::unique_ptr<ContextStore> store_;
    // Per folded context name, the tree this instance last loaded or saved: the base against
    // which its own changes are told from those of other stations.
    std::map<Text, Users> seen_;
    CCfAtomicRefCount references_;
};

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_SOURCE_H
