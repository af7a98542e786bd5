// A plug-in value, "<module path>|{class identifier}[|<creation string>]", taken apart.
#ifndef CF_FOUNDATION_PLUGIN_ENTRY_H
#define CF_FOUNDATION_PLUGIN_ENTRY_H

#include <optional>
#include <string>
#include <string_view>

#include "cf/cf_types.h"

namespace cf::foundation {

struct PluginEntry {
    std::string module_path;              // as written; blanks around it trimmed
    CfGuid class_id{};
    std::optional<std::string> creation;  // UTF-8, everything after the second '|'
};

// False with the reason when the value is malformed.
bool parse_plugin_entry(std::string_view value, PluginEntry& entry, std::string& reason);

// "{8-4-4-4-12}" hexadecimal digits of either case, nothing around them.
bool parse_class_id(std::string_view text, CfGuid& id) noexcept;

// Blanks (spaces, tabs, carriage returns) trimmed from both ends.
std::string_view trim_blanks(std::string_view text) noexcept;

}  // namespace cf::foundation

#endif  // CF_FOUNDATION_PLUGIN_ENTRY_H
