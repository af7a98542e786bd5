#include "plugins/sqlite/sqlite_source.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "platform/platform.h"
#include "plugins/sqlite/sqlite_module.h"
#include "plugins/sqlite/sqlite_trace.h"

namespace sqlite_source {
namespace {

static_assert(!std::is_destructible_v<CUserProfileSqliteSource>, "only the last Release destroys a source");

constexpr const CfGuid* kInterfaces[] = {&IID_ICfUnknown, &IID_IUserProfileDatasource};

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

CFRESULT CUserProfileSqliteSource::create(std::string file, const CfGuid* interfaceId, void** result)
{
    auto* source = new CUserProfileSqliteSource(std::move(file));
    source->AddRef();
    const CFRESULT found = source->QueryInterface(interfaceId, result);
    source->Release();
    return found;
}

uint32_t CUserProfileSqliteSource::AddRef() noexcept
{
    return references_.increment();
}

uint32_t CUserProfileSqliteSource::Release() noexcept
{
    const uint32_t now = references_.decrement();
    if (now == 0) delete this;
    return now;
}

CFRESULT CUserProfileSqliteSource::QueryInterface(const CfGuid* iid, void** out) noexcept
{
    if (out == nullptr) return RESULT_NULL_POINTER;
    *out = nullptr;
    if (iid == nullptr) return RESULT_INVALID_ARG;
    for (const CfGuid* known : kInterfaces) {
        if (CfGuidEqual(iid, known)) {
            *out = static_cast<IUserProfileDatasource*>(this);
            AddRef();
            return RESULT_OK;
        }
    }
    return RESULT_NO_INTERFACE;
}

// The file is opened by the first Load or Save, so that creating a source costs nothing.
CFRESULT CUserProfileSqliteSource::Start() noexcept
{
    return RESULT_OK;
}

CFRESULT CUserProfileSqliteSource::Stop() noexcept
{
    return RESULT_OK;
}

CFRESULT CUserProfileSqliteSource::Load(CFSTR contextName, CfVariant* profiles) noexcept
{
    const cf::unique_string name(contextName);  // ours to destroy, on every path
    return guarded("CUserProfileSqliteSource::Load", [&] { return load(name.get(), profiles); });
}

CFRESULT CUserProfileSqliteSource::Save(CFSTR contextName, CfVariant* profiles) noexcept
{
    const cf::unique_string name(contextName);
    return guarded("CUserProfileSqliteSource::Save", [&] { return save(name.get(), profiles); });
}

template <class Operation>
CFRESULT CUserProfileSqliteSource::guarded(const char* operation, Operation&& run) noexcept
{
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        try {
            return run();
        } catch (const DatabaseError& error) {
            // The next call opens the file afresh: it may have been unlocked, mended or made
            // writable meanwhile, and a connection that failed keeps nothing worth having.
            store_.reset();
            trace::failure(operation, file_label(), error.what());
            return RESULT_FAIL;
        } catch (const std::exception& error) {
            trace::failure(operation, file_label(), error.what());
            return cf::result_from_exception();
        } catch (...) {
            trace::failure(operation, file_label(), "unknown failure");
            return RESULT_FAIL;
        }
    } catch (...) {
        return cf::result_from_exception();
    }
}

const char* CUserProfileSqliteSource::file_label() const noexcept
{
    return file_.empty() ? "(the default file)" : file_.c_str();
}

ContextStore& CUserProfileSqliteSource::store()
{
    if (!store_) {
        if (file_.empty()) file_ = default_database_file();
        store_ = std::make_unique<ContextStore>(file_, busy_milliseconds());
    }
    return *store_;
}

CFRESULT CUserProfileSqliteSource::load(CFSTR contextName, CfVariant* profiles)
{
    if (profiles == nullptr) throw std::invalid_argument("no variant to answer in");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    const Text folded = folded_name(context);

    std::optional<Users> stored = store().load(folded);
    if (!stored) {
        seen_.erase(folded);
        return RESULT_NO_DATA;
    }
    cf::unique_variant answer;
    write_tree(*stored, answer.get());
    seen_[folded] = std::move(*stored);
    (void)CfVariantClear(profiles);
    *profiles = answer.detach();
    return RESULT_OK;
}

CFRESULT CUserProfileSqliteSource::save(CFSTR contextName, const CfVariant* profiles)
{
    if (profiles == nullptr) throw std::invalid_argument("no tree to save");
    const Text context = text_of(contextName);
    if (context.empty()) throw std::invalid_argument("the context name is empty");
    Users saved = read_tree(*profiles);
    const Text folded = folded_name(context);

    Users& seen = seen_[folded];
    store().save(folded, context, changes_between(seen, saved));
    seen = std::move(saved);
    return RESULT_OK;
}

}  // namespace sqlite_source
