// The three exported entry points and what exists while the module is loaded: the folding
// locale and the trace engine, made in this order at load and taken down in reverse at unload.
#include <cstring>
#include <new>
#include <stdexcept>

#include "cf/cf_foundation.h"
#include "plugins/postgres/postgres_module.h"
#include "plugins/postgres/postgres_source.h"
#include "plugins/postgres/postgres_trace.h"
#include "store/folding.h"
#include "userprofile/data_sources.h"

#define CF_MODULE_EXPORT extern "C" CF_DLL_EXPORT

namespace postgres_source {
namespace {

class ModuleState {
public:
    ModuleState() noexcept
    {
        folding_ = new (std::nothrow) VizAru::FoldingLocale();
        trace::create_engine();
    }
    ~ModuleState()
    {
        trace::destroy_engine();
        delete folding_;
    }
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    const VizAru::FoldingLocale* folding() const noexcept { return folding_; }

private:
    VizAru::FoldingLocale* folding_ = nullptr;
};

ModuleState g_module_state;

// The creation string in UTF-8; empty when there is none.
std::string utf8_of(CFSTR s)
{
    if (s == nullptr || CfStringLen(s) == 0) return {};
    uint32_t size = 0;
    if (CF_FAILED(CfCreateUTF8fromCFSTR(s, -1, nullptr, &size)) || size == 0)
        throw std::invalid_argument("the creation string cannot be converted");
    std::string out(size, '\0');
    if (CF_FAILED(CfCreateUTF8fromCFSTR(s, -1, out.data(), &size)))
        throw std::invalid_argument("the creation string cannot be converted");
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

Text folded_name(const Text& name)
{
    Text folded = name;
    if (const VizAru::FoldingLocale* folding = g_module_state.folding()) folding->lower(folded.data(), folded.size());
    return folded;
}

}  // namespace postgres_source

CF_MODULE_EXPORT CFRESULT CF_CALL CfInitModule() noexcept
{
    return RESULT_OK;
}

// The creation string is a libpq connection string or postgresql:// URI.
CF_MODULE_EXPORT CFRESULT CF_CALL CfCreateInstanceModule(const CfGuid* classId, void*, const CfGuid* interfaceId,
                                                         CFSTR creationString, void** result) noexcept
{
    if (result == nullptr) return RESULT_NULL_POINTER;
    *result = nullptr;
    if (classId == nullptr || !CfGuidEqual(classId, &CLSID_UserProfilePostgresSource)) return RESULT_CLASS_NOT_AVAILABLE;
    return cf::guarded([&] {
        return postgres_source::CUserProfilePostgresSource::create(postgres_source::utf8_of(creationString),
                                                                   interfaceId, result);
    });
}

// Sources still alive are left alone; the module-wide state stays until unload.
CF_MODULE_EXPORT CFRESULT CF_CALL CfExitModule() noexcept
{
    return RESULT_OK;
}
