// CreateMainPluginByKey: finds the plug-in registered for a key, loads its module once and asks
// the module for a new object.
#include <climits>
#include <string>

#include "foundation_trace.h"
#include "framework/text/password_mask.h"
#include "framework/text/utf.h"
#include "module_table.h"
#include "plugin_entry.h"
#include "plugin_registry.h"

namespace cf::foundation {
namespace {

// The braced upper-case text of a class identifier, used in trace messages. Each number is padded
// with zeros to its full width: a d1 of 0x1A2B comes out as 00001A2B.
std::string class_id_text(const CfGuid& id)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "{";
    const auto hex = [&text](unsigned long long value, int count) {
        // Starts at the highest of `count` digits and goes down four bits a step; for count 4 the
        // shifts are 12, 8, 4 and 0.
        for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xFu];
    };
    hex(id.d1, 8);
    text += '-';
    hex(id.d2, 4);
    text += '-';
    hex(id.d3, 4);
    text += '-';
    for (int i = 0; i < 8; ++i) {
        // The first two bytes of d4 form a group of their own, so the last dash falls before byte
        // 2.
        if (i == 2) text += '-';
        hex(id.d4[i], 2);
    }
    return text + '}';
}

// The creation string as the module receives it: null when the value has none.
CFRESULT make_creation_string(const PluginEntry& entry, unique_string& creation)
{
    // No value and an empty value differ: "m|{...}" leaves `creation` untouched, while "m|{...}|"
    // goes on to make a string of length 0.
    if (!entry.creation) return RESULT_OK;
    const std::u16string text = cf::text::utf16_from_utf8(*entry.creation);
    // The length is passed on as a signed 32-bit number, so a longer text must be refused before
    // the cast below.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return RESULT_OUT_OF_MEMORY;
    return CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), creation.put());
}

CFRESULT create_main_plugin(CFSTR key, void** plugin)
{
    if (plugin == nullptr) return RESULT_NULL_POINTER;
    *plugin = nullptr;
    if (key == nullptr || CfStringLen(key) == 0) return RESULT_INVALID_ARG;

    const std::u16string_view key_units(key, CfStringLen(key));
    const std::string key_text = cf::text::utf8_from_utf16(key_units);
    const PluginLookup lookup = look_up_plugin(key_units, key_text);
    if (!lookup.found) {
        trace_failure("CreateMainPluginByKey, no plug-in registered for key %1 (variable %2 unset or empty, "
                      "registry file %3)",
                      {key_text, lookup.variable, lookup.registry_file});
        return RESULT_CLASS_NOT_AVAILABLE;
    }

    PluginEntry entry;
    std::string reason;
    if (!parse_plugin_entry(lookup.found->value, entry, reason)) {
        // A value that could not be taken apart may hold its creation string anywhere.
        when_tracing_failures([&] {
            trace_failure("CreateMainPluginByKey, key %1: malformed value \"%2\": %3",
                          {key_text, cf::text::mask_passwords(lookup.found->value), reason});
        });
        return RESULT_FAIL;
    }

    const std::string path = resolve_module_path(entry.module_path, lookup.found->base_folder);
    const ModuleAccess module = module_entry_point(path);
    if (CF_FAILED(module.result)) {
        trace_failure("CreateMainPluginByKey, key %1: module %2 %3", {key_text, path, module.reason});
        return module.result;
    }

    unique_string creation;
    if (const CFRESULT made = make_creation_string(entry, creation); CF_FAILED(made)) {
        when_tracing_failures([&] {
            trace_failure("CreateMainPluginByKey, key %1: creation string could not be made, ErrCode %2",
                          {key_text, result_text(made)});
        });
        return made;
    }

    const CFRESULT created = module.create(&entry.class_id, nullptr, &IID_ICfUnknown, creation.get(), plugin);
    if (CF_FAILED(created)) {
        // A module that hands out an object with its failure must not leave it to the caller.
        if (*plugin != nullptr) static_cast<ICfUnknown*>(*plugin)->Release();
        *plugin = nullptr;
        when_tracing_failures([&] {
            trace_failure("CreateMainPluginByKey, key %1: module %2 could not create class %3, ErrCode %4",
                          {key_text, path, class_id_text(entry.class_id), result_text(created)});
        });
        return created;
    }
    if (*plugin == nullptr) {
        when_tracing_failures([&] {
            trace_failure("CreateMainPluginByKey, key %1: module %2 reported success for class %3 but "
                          "handed out no object",
                          {key_text, path, class_id_text(entry.class_id)});
        });
        return RESULT_FAIL;
    }
    return created;
}

}  // namespace
}  // namespace cf::foundation

// The declaration in the C header cannot carry noexcept; cf::guarded is noexcept, so nothing
// thrown inside ever leaves the library.
CFRESULT CreateMainPluginByKey(CFSTR key, void** plugin)
{
    return cf::guarded([&] { return cf::foundation::create_main_plugin(key, plugin); });
}
