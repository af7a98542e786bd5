// The SQLite data source's store: profiles in an SQLite database file, one connection per
// instance, opened at the first Load or Save, and one more per wait running at once. A wait
// looks at the context's revision every 25 ms: a read of one row, which works alike on a local
// disk and on a share, where file notifications do not reach.
#ifndef USERPROFILE_SQLITE_SOURCE_H
#define USERPROFILE_SQLITE_SOURCE_H

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/sqlite/context_store.h"

namespace sqlite_source {

class SqliteStore {
public:
    // `file` is the database's path (UTF-8); empty for the default file in the user's data folder.
    explicit SqliteStore(std::string file) : file_(std::move(file)) {}

    std::optional<Users> load(const char* operation, const Text& folded, RevisionMark& revision);
    bool load_rows(const char* operation, const Text& folded, RevisionMark& revision, RowSink& sink);
    std::optional<Users> load_users(const char* operation, const Text& folded, const std::set<Text>& users,
                                    RevisionMark& revision);
    std::optional<std::vector<Text>> user_names(const char* operation, const Text& folded, RevisionMark& revision);
    Committed save(const char* operation, const Text& folded, const Text& context, const ProfileChanges& changes,
                   const CommitId& commit);
    std::optional<Committed> find_commit(const char* operation, const Text& folded, const CommitId& commit);
    ContextChanges changes_since(const char* operation, const Text& folded, const std::optional<RevisionMark>& from,
                                 const Text& writer);
    std::optional<RevisionList> revisions(const char* operation, const Text& folded, Revision after, std::uint32_t last);
    bool wait(const char* operation, const Text& folded, const RevisionMark& from, const Text& writer,
              std::chrono::steady_clock::time_point deadline);
    bool wait_failed(const std::exception& error);
    bool failed(const std::exception& error);
    bool lost(const std::exception& error);
    std::string label();
    std::vector<Text> stored_contexts();
    void compact();

private:
    // The store's connection; one whose file another took the name of (a restore by rename) is
    // given up, said so in a trace line under `operation`, and the file under the name opened.
    ContextStore& store(const char* operation);
    // Whether another file than the store's own now has its name, looked at without the store.
    bool store_file_replaced();
    // The database file, the default one found at the first call; the waits ask for it too.
    std::string database_file();

    std::mutex file_mutex_;  // file_ is settled by the first operation or wait, whichever comes first
    std::string file_;
    std::unique_ptr<ContextStore> store_;
    // After the store's file was replaced, the next changes_since answers the whole context: the
    // revisions of the new file say nothing of what this instance loaded from the old one.
    bool reload_ = false;
    // The same for the next listing of revisions after one: it answers them as pruned.
    bool relist_ = false;
    std::optional<cf::platform::FileIdentity> store_identity_;  // guarded by file_mutex_
    // Connections of their own for the waits, each used by one wait at a time and kept for the next.
    std::mutex watchers_mutex_;
    std::vector<std::unique_ptr<ContextStore>> watchers_;
};

}  // namespace sqlite_source

#endif  // USERPROFILE_SQLITE_SOURCE_H
