// CUserProfileSqliteSource: the data source that keeps profiles in an SQLite database file,
// one connection per instance, opened at the first Load or Save.
#ifndef USERPROFILE_SQLITE_SOURCE_H
#define USERPROFILE_SQLITE_SOURCE_H

#include <memory>
#include <string>

#include "plugins/common/context_source.h"
#include "plugins/common/source_admin.h"
#include "plugins/sqlite/context_store.h"

namespace sqlite_source {

class CUserProfileSqliteSource final : public profile_source::ContextSource,
                                       private profile_source::StoreAdministration {
public:
    // `file` is the database's path (UTF-8); empty for the default file in the user's data folder.
    static CFRESULT create(std::string file, const CfGuid* interfaceId, void** result);

private:
    explicit CUserProfileSqliteSource(std::string file);
    ~CUserProfileSqliteSource() override = default;

    Text folded_name(const Text& context) const override;
    std::optional<Users> load_context(const char* operation, const Text& folded) override;
    void save_context(const char* operation, const Text& folded, const Text& context,
                      const ProfileChanges& changes) override;
    bool store_failed(const std::exception& error) override;
    void trace_failure(const char* operation, const char* reason, bool own_words) override;
    ICfUnknown* further_interface(const CfGuid* iid) noexcept override { return admin_.answer(iid); }
    std::vector<Text> stored_contexts() override;
    void compact() override;

    ContextStore& store();
    const std::string& file();
    const char* file_label() const noexcept;

    std::string file_;
    std::unique_ptr<ContextStore> store_;
    profile_source::SourceAdmin admin_;
};

}  // namespace sqlite_source

#endif  // USERPROFILE_SQLITE_SOURCE_H
