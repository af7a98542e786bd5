/*
 * Folds context names for the module and checks creation requests before handing them to the
 * plug-in's factory. A failure in the factory or in converting the creation string comes back as a
 * result code.
 */
#include "plugins/common/module_state.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "cf/cf_foundation.h"
#include "cf/cf_handles.hpp"
#include "framework/text/folding.h"

namespace profile_source {
namespace {

std::string utf8_of(CFSTR s)
{
    if (s == nullptr || CfStringLen(s) == 0) return {};
    // The first call measures, the second fills a buffer of that size.
    uint32_t size = 0;
    if (CF_FAILED(CfCreateUTF8fromCFSTR(s, -1, nullptr, &size)) || size == 0)
        throw std::invalid_argument("the creation string cannot be converted");
    std::string out(size, '\0');
    if (CF_FAILED(CfCreateUTF8fromCFSTR(s, -1, out.data(), &size)))
        throw std::invalid_argument("the creation string cannot be converted");
    // Cuts at the first zero byte, so a terminator counted in `size` does not become part of the
    // string.
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

ModuleState::ModuleState(TraceHook create_trace, TraceHook destroy_trace) noexcept : destroy_trace_(destroy_trace)
{
    // The constructor must not throw; if memory is short the pointer stays null and `folded`
    // returns names unchanged.
    folding_ = new (std::nothrow) cf::text::FoldingLocale();
    create_trace();
}

ModuleState::~ModuleState()
{
    destroy_trace_();
    delete folding_;
}

Text ModuleState::folded(const Text& name) const
{
    Text folded = name;
    // Works in place on the copy, so the length stays the same.
    if (folding_ != nullptr) folding_->lower(folded.data(), folded.size());
    return folded;
}

CFRESULT create_instance(const CfGuid* classId, const CfGuid& served, const CfGuid* interfaceId, CFSTR creationString,
                         void** result, SourceFactory create) noexcept
{
    if (result == nullptr) return RESULT_NULL_POINTER;
    *result = nullptr;
    // `*result` is already null here, so a refused class leaves no stale pointer with the caller.
    if (classId == nullptr || !CfGuidEqual(classId, &served)) return RESULT_CLASS_NOT_AVAILABLE;
    return cf::guarded([&] { return create(utf8_of(creationString), interfaceId, result); });
}

}  // namespace profile_source
