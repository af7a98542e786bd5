// CUserProfilePostgresSource: the data source that keeps profiles on a PostgreSQL server, one
// connection per instance, made at the first Load or Save and made again after it was lost, and
// one more per wait running at once, which listens for the commits' notifications.
#ifndef USERPROFILE_POSTGRES_SOURCE_H
#define USERPROFILE_POSTGRES_SOURCE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/common/context_source.h"
#include "plugins/common/source_admin.h"
#include "plugins/postgres/context_store.h"

namespace postgres_source {

class CUserProfilePostgresSource final : public profile_source::ContextSource,
                                         private profile_source::StoreAdministration {
public:
    // `target` is the libpq connection string or URI (UTF-8); empty for libpq's defaults
    // (PGHOST, PGDATABASE, ... of the environment).
    static CFRESULT create(std::string target, const CfGuid* interfaceId, void** result);

private:
    friend struct cf::access;
    explicit CUserProfilePostgresSource(std::string target);
    ~CUserProfilePostgresSource() override = default;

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
    // Runs `work` on the store with retries; a connection found gone at BEGIN, made by an earlier
    // call, is made again once (the server restarted since), since nothing had been sent yet.
    template <class Work>
    void on_store(const char* operation, Work&& work);

    const ConnectionString target_;
    std::unique_ptr<ContextStore> store_;
    profile_source::SourceAdmin admin_;
    // Listening connections for the waits, each used by one wait at a time and kept for the next.
    std::mutex listeners_mutex_;
    std::vector<std::unique_ptr<ChangeListener>> listeners_;
};

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_SOURCE_H
