// CUserProfileSqliteSource: the data source that keeps profiles in an SQLite database file,
// one connection per instance, opened at the first Load or Save, and one more per wait running
// at once. A wait looks at the context's revision every 25 ms: a read of one row, which
// works alike on a local disk and on a share, where file notifications do not reach.
#ifndef USERPROFILE_SQLITE_SOURCE_H
#define USERPROFILE_SQLITE_SOURCE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    friend struct cf::access;
    explicit CUserProfileSqliteSource(std::string file);
    ~CUserProfileSqliteSource() override = default;

    Text folded_name(const Text& context) const override;
    std::optional<Users> load_context(const char* operation, const Text& folded, Revision& revision) override;
    Committed save_context(const char* operation, const Text& folded, const Text& context,
                           const ProfileChanges& changes, const Text& writer) override;
    ContextChanges read_changes(const char* operation, const Text& folded, std::optional<Revision> from,
                                const Text& writer) override;
    bool wait_for_change(const char* operation, const Text& folded, Revision from, const Text& writer,
                         std::chrono::steady_clock::time_point deadline) override;
    bool wait_failed(const std::exception& error) override;
    bool store_failed(const std::exception& error) override;
    void trace_failure(const char* operation, const char* reason, bool own_words) override;
    ICfUnknown* further_interface(const CfGuid* iid) noexcept override { return admin_.answer(iid); }
    std::vector<Text> stored_contexts() override;
    void compact() override;

    ContextStore& store();
    // The database file, the default one found at the first call; the waits ask for it too.
    std::string database_file();
    std::string file_label();

    std::mutex file_mutex_;  // file_ is settled by the first operation or wait, whichever comes first
    std::string file_;
    std::unique_ptr<ContextStore> store_;
    profile_source::SourceAdmin admin_;
    // Connections of their own for the waits, each used by one wait at a time and kept for the next.
    std::mutex watchers_mutex_;
    std::vector<std::unique_ptr<ContextStore>> watchers_;
};

}  // namespace sqlite_source

#endif  // USERPROFILE_SQLITE_SOURCE_H
