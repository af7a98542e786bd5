#include "plugins/sqlite/sqlite_source.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "plugins/common/data_source.h"
#include "plugins/common/source_trace.h"
#include "plugins/sqlite/source_admin.h"
#include "userprofile/data_sources.h"

namespace sqlite_source {
namespace {

constexpr std::size_t kKeptWaitConnections = 4;

// A count of milliseconds from the environment; `fallback` when it is unset or not one.
int milliseconds_from(const char* variable, int fallback)
{
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return fallback;
    int value = 0;
    const char* end = text + std::strlen(text);
    const auto parsed = std::from_chars(text, end, value);
    return parsed.ec == std::errc() && parsed.ptr == end && value >= 0 ? value : fallback;
}

// How long an operation waits for another host's lock, and how long one statement may run,
// before it fails; the site (and the tests) may set either. A host that only reads sets
// CF_USERPROFILE_SQLITE_NO_CREATE=1, so that a mistyped file name is an error, not a new file.
Bounds bounds()
{
    const Bounds defaults;
    const char* no_create = std::getenv("CF_USERPROFILE_SQLITE_NO_CREATE");
    return {milliseconds_from("CF_USERPROFILE_SQLITE_BUSY_MS", defaults.busy_milliseconds),
            milliseconds_from("CF_USERPROFILE_SQLITE_STATEMENT_MS", defaults.statement_milliseconds),
            no_create == nullptr || std::strcmp(no_create, "1") != 0};
}

std::string default_database_file()
{
    std::string folder;
    const cf::platform::Outcome<bool> found = cf::platform::default_data_folder(folder);
    if (!found)
        throw DatabaseError("the user's data folder for the default database cannot be used: " + found.reason.str());
    return folder + cf::platform::path_separator + "profiles.db";
}

}  // namespace

std::optional<Users> SqliteStore::load(const char* operation, const Text& folded, RevisionMark& revision)
{
    std::optional<Users> loaded = store(operation).load(folded, revision);
    reload_ = false;
    return loaded;
}

bool SqliteStore::load_rows(const char* operation, const Text& folded, RevisionMark& revision, RowSink& sink)
{
    const bool loaded = store(operation).load_rows(folded, revision, sink);
    reload_ = false;
    return loaded;
}

std::optional<Users> SqliteStore::load_users(const char* operation, const Text& folded, const std::set<Text>& users,
                                             RevisionMark& revision)
{
    std::optional<Users> found = store(operation).load_users(folded, users, revision);
    // Opening the context is a load: the next changes count from here, in this file.
    if (users.empty()) reload_ = false;
    return found;
}

std::optional<std::vector<Text>> SqliteStore::user_names(const char* operation, const Text& folded,
                                                        RevisionMark& revision)
{
    return store(operation).user_names(folded, revision);
}

Committed SqliteStore::save(const char* operation, const Text& folded, const Text& context, const ProfileChanges& changes,
                            const CommitId& commit)
{
    return store(operation).save(folded, context, changes, commit);
}

std::optional<Committed> SqliteStore::find_commit(const char* operation, const Text& folded, const CommitId& commit)
{
    return store(operation).find_commit(folded, commit);
}

ContextChanges SqliteStore::changes_since(const char* operation, const Text& folded,
                                          const std::optional<RevisionMark>& from,
                                          const Text& writer)
{
    ContextStore& current = store(operation);
    ContextChanges changes = current.changes_since(folded, reload_ ? std::nullopt : from, writer);
    reload_ = false;
    return changes;
}

std::optional<RevisionList> SqliteStore::revisions(const char* operation, const Text& folded, Revision after,
                                                  std::uint32_t last)
{
    std::optional<RevisionList> list = store(operation).revisions(folded, after, last);
    // The records of another file say nothing of the revision asked after.
    if (list && relist_ && after != 0) list->pruned = true;
    relist_ = false;
    return list;
}

bool SqliteStore::wait(const char*, const Text& folded, const RevisionMark& from, const Text& writer,
                       std::chrono::steady_clock::time_point deadline)
{
    constexpr auto kPollInterval = std::chrono::milliseconds(25);
    std::unique_ptr<ContextStore> watcher;
    {
        const std::lock_guard<std::mutex> lock(watchers_mutex_);
        if (!watchers_.empty()) {
            watcher = std::move(watchers_.back());
            watchers_.pop_back();
        }
    }
    if (!watcher) watcher = std::make_unique<ContextStore>(database_file(), bounds());
    // A connection that failed is dropped with the exception: the next wait opens the file afresh.
    RevisionMark seen = from;
    bool changed = false;
    for (;;) {
        // A file put in place of the store's own is news, whatever its revision says.
        changed = store_file_replaced() || watcher->changed_since(folded, &seen, writer);
        const auto now = std::chrono::steady_clock::now();
        if (changed || now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
    }
    // A few are kept for the next waits; more than that were for a crowd of waits that is over.
    const std::lock_guard<std::mutex> lock(watchers_mutex_);
    if (watchers_.size() < kKeptWaitConnections && !watcher->replaced()) watchers_.push_back(std::move(watcher));
    return changed;
}

bool SqliteStore::wait_failed(const std::exception& error)
{
    return dynamic_cast<const DatabaseError*>(&error) != nullptr;
}

// The next call opens the file afresh: it may have been unlocked, mended or made writable
// meanwhile, and a connection that failed keeps nothing worth having.
bool SqliteStore::failed(const std::exception& error)
{
    if (dynamic_cast<const DatabaseError*>(&error) == nullptr) return false;
    store_.reset();
    return true;
}

// A file is not reached over a network: there is nothing to reconnect to.
bool SqliteStore::lost(const std::exception&)
{
    return false;
}

std::string SqliteStore::label()
{
    const std::lock_guard<std::mutex> lock(file_mutex_);
    return file_.empty() ? "(the default file)" : file_;
}

std::string SqliteStore::database_file()
{
    const std::lock_guard<std::mutex> lock(file_mutex_);
    if (file_.empty()) file_ = default_database_file();
    return file_;
}

std::vector<Text> SqliteStore::stored_contexts()
{
    return sqlite_source::stored_contexts(database_file(), bounds());
}

void SqliteStore::compact()
{
    compact_file(database_file(), bounds());
}

ContextStore& SqliteStore::store(const char* operation)
{
    bool replaced = false;
    if (store_ && store_->replaced()) {
        store_.reset();
        reload_ = relist_ = replaced = true;
    }
    if (!store_) {
        store_ = std::make_unique<ContextStore>(database_file(), bounds());
        const std::optional<cf::platform::FileIdentity> identity = cf::platform::file_identity(database_file());
        const std::lock_guard<std::mutex> lock(file_mutex_);
        store_identity_ = identity;
    }
    if (replaced)
        trace::failure(operation, database_file().c_str(),
                       "notice: another file has taken the name of the one in use (a restore by rename?): "
                       "opened again, the context is read afresh");
    return *store_;
}

bool SqliteStore::store_file_replaced()
{
    const std::string file = database_file();
    std::optional<cf::platform::FileIdentity> opened;
    {
        const std::lock_guard<std::mutex> lock(file_mutex_);
        opened = store_identity_;
    }
    const std::optional<cf::platform::FileIdentity> now = cf::platform::file_identity(file);
    return opened && now && *now != *opened;
}

}  // namespace sqlite_source

// The creation string is the database file's path; without one, the default file.
constinit const profile_source::SourceDefinition profile_source::this_source{
    &CLSID_UserProfileSqliteSource, "CUserProfileSqliteSource", "UserProfileSqlite", "%1, database %2: %3",
    profile_source::DataSource<sqlite_source::SqliteStore>::create};
