#include "plugins/common/source_admin.h"

#include <algorithm>
#include <climits>
#include <new>

#include "cf/cf_handles.hpp"

namespace profile_source {
namespace {

// A one-dimensional safe array of strings, one reference for the receiver.
void write_names(const std::vector<Text>& names, CfVariant* out)
{
    if (names.size() > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
    const CfSafeArrayBound bound{static_cast<uint32_t>(names.size()), 0};
    cf::unique_array array(CfSafeArrayCreate(CF_VT_STRING, 1, &bound));
    if (!array) throw std::bad_alloc();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].size() > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
        cf::unique_variant element;
        element->vt = CF_VT_STRING;
        if (CF_FAILED(CfCreateCFSTRfromWCHAR(names[i].data(), static_cast<int32_t>(names[i].size()), &element->v.str)))
            throw std::bad_alloc();
        const int32_t index = static_cast<int32_t>(i);
        if (CF_FAILED(CfSafeArrayPutElement(array.get(), &index, element.get()))) throw std::bad_alloc();
    }
    (void)CfVariantClear(out);
    out->vt = CF_VT_STRING | CF_VT_ARRAY;
    out->v.array = array.detach();
}

}  // namespace

CFRESULT SourceAdmin::ListContexts(CfVariant* names) noexcept
{
    if (names == nullptr) return RESULT_NULL_POINTER;
    return owner_.administer(list_operation_, [&] {
        std::vector<Text> listed = store_.stored_contexts();
        // Ordinal order of the 16-bit units, as the component orders names.
        std::sort(listed.begin(), listed.end());
        write_names(listed, names);
        return RESULT_OK;
    });
}

CFRESULT SourceAdmin::Compact() noexcept
{
    return owner_.administer(compact_operation_, [&] {
        store_.compact();
        return RESULT_OK;
    });
}

}  // namespace profile_source
