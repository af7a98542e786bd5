#include "plugins/common/source_admin.h"

#include <algorithm>
#include <climits>
#include <new>

#include "cf/cf_handles.hpp"
#include "framework/cxx/string_array.h"

namespace profile_source {
namespace {

// A one-dimensional safe array of strings, one reference for the receiver.
void write_names(const std::vector<Text>& names, CfVariant* out)
{
    cf::unique_array array = cf::string_array(names, [](const Text& name) {
        if (name.size() > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
        CFSTR made = nullptr;
        (void)CfCreateCFSTRfromWCHAR(name.data(), static_cast<int32_t>(name.size()), &made);
        return made;
    });
    (void)CfVariantClear(out);
    cf::put_string_array(std::move(array), out);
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
