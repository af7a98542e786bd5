// CUserProfileSqliteSource: the data source that keeps profiles in an SQLite database file,
// one connection per instance, opened at the first Load or Save.
#ifndef USERPROFILE_SQLITE_SOURCE_H
#define USERPROFILE_SQLITE_SOURCE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "exchange/map_object.h"
#include "plugins/sqlite/context_store.h"
#include "userprofile/userprofile.h"

namespace sqlite_source {

class CUserProfileSqliteSource final : public IUserProfileDatasource {
public:
    // `file` is the database's path (UTF-8); empty for the default file in the user's data folder.
    static CFRESULT create(std::string file, const CfGuid* interfaceId, void** result);

    uint32_t CF_CALL AddRef() noexcept override;
    uint32_t CF_CALL Release() noexcept override;
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override;
    CFRESULT CF_CALL Start() noexcept override;
    CFRESULT CF_CALL Stop() noexcept override;
    CFRESULT CF_CALL Load(CFSTR contextName, CfVariant* profiles) noexcept override;
    CFRESULT CF_CALL Save(CFSTR contextName, CfVariant* profiles) noexcept override;

private:
    explicit CUserProfileSqliteSource(std::string file) : file_(std::move(file)) {}
    ~CUserProfileSqliteSource() = default;

    template <class Operation>
    CFRESULT guarded(const char* operation, Operation&& run) noexcept;
    CFRESULT load(CFSTR contextName, CfVariant* profiles);
    CFRESULT save(CFSTR contextName, const CfVariant* profiles);
    ContextStore& store();
    const char* file_label() const noexcept;

    std::string file_;
    std::mutex mutex_;
    std::unique_ptr<ContextStore> store_;
    // Per folded context name, the tree this instance last loaded or saved: the base against
    // which its own changes are told from those of other hosts.
    std::map<Text, Users> seen_;
    CCfAtomicRefCount references_;
};

}  // namespace sqlite_source

#endif  // USERPROFILE_SQLITE_SOURCE_H
