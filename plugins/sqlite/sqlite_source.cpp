#include "plugins/sqlite/sqlite_source.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/platform.h"
#include "plugins/sqlite/source_admin.h"
#include "plugins/sqlite/sqlite_module.h"
#include "plugins/sqlite/sqlite_trace.h"

namespace sqlite_source {
namespace {

static_assert(!std::is_destructible_v<CUserProfileSqliteSource>, "only the last Release destroys a source");

// How long an operation waits for another host's lock before it fails; tests make it short.
int busy_milliseconds()
{
    constexpr int kDefault = 5000;
    const char* text = std::getenv("CF_USERPROFILE_SQLITE_BUSY_MS");
    if (text == nullptr || *text == '\0') return kDefault;
    int value = 0;
    const char* end = text + std::strlen(text);
    const auto parsed = std::from_chars(text, end, value);
    return parsed.ec == std::errc() && parsed.ptr == end && value >= 0 ? value : kDefault;
}

std::string default_database_file()
{
    const std::string folder = cf::platform::default_data_folder();
    if (folder.empty()) throw DatabaseError("the user's data folder for the default database cannot be found or made");
    return folder + cf::platform::path_separator + "profiles.db";
}

}  // namespace

CUserProfileSqliteSource::CUserProfileSqliteSource(std::string file)
    : ContextSource("CUserProfileSqliteSource::Load", "CUserProfileSqliteSource::Save"), file_(std::move(file)),
      admin_(*this, *this, "CUserProfileSqliteSource::ListContexts", "CUserProfileSqliteSource::Compact")
{
}

CFRESULT CUserProfileSqliteSource::create(std::string file, const CfGuid* interfaceId, void** result)
{
    return hand_out(new CUserProfileSqliteSource(std::move(file)), interfaceId, result);
}

Text CUserProfileSqliteSource::folded_name(const Text& context) const
{
    return sqlite_source::folded_name(context);
}

std::optional<Users> CUserProfileSqliteSource::load_context(const char*, const Text& folded)
{
    return store().load(folded);
}

void CUserProfileSqliteSource::save_context(const char*, const Text& folded, const Text& context,
                                            const ProfileChanges& changes)
{
    store().save(folded, context, changes);
}

// The next call opens the file afresh: it may have been unlocked, mended or made writable
// meanwhile, and a connection that failed keeps nothing worth having.
bool CUserProfileSqliteSource::store_failed(const std::exception& error)
{
    if (dynamic_cast<const DatabaseError*>(&error) == nullptr) return false;
    store_.reset();
    return true;
}

void CUserProfileSqliteSource::trace_failure(const char* operation, const char* reason, bool)
{
    trace::failure(operation, file_label(), reason);
}

const char* CUserProfileSqliteSource::file_label() const noexcept
{
    return file_.empty() ? "(the default file)" : file_.c_str();
}

const std::string& CUserProfileSqliteSource::file()
{
    if (file_.empty()) file_ = default_database_file();
    return file_;
}

std::vector<Text> CUserProfileSqliteSource::stored_contexts()
{
    return sqlite_source::stored_contexts(file(), busy_milliseconds());
}

void CUserProfileSqliteSource::compact()
{
    compact_file(file(), busy_milliseconds());
}

ContextStore& CUserProfileSqliteSource::store()
{
    if (!store_) {
        (void)file();
        store_ = std::make_unique<ContextStore>(file_, busy_milliseconds());
    }
    return *store_;
}

}  // namespace sqlite_source
