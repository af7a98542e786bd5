// Where the value for a plug-in key comes from: the variable CF_PLUGIN_<KEY>, or else the
// registry file named by CF_PLUGIN_REGISTRY (default: plugins.conf beside this library). Both
// are read afresh at every lookup, so that a host can change them while it runs.
#ifndef CF_FOUNDATION_PLUGIN_REGISTRY_H
#define CF_FOUNDATION_PLUGIN_REGISTRY_H

#include <optional>
#include <string>
#include <string_view>

namespace cf::foundation {

struct PluginSource {
    std::string value;        // blanks around it trimmed
    std::string base_folder;  // the folder a relative module path is taken from
};

struct PluginLookup {
    std::string variable;       // the variable consulted
    std::string registry_file;  // the file consulted, empty when the variable answered
    std::optional<PluginSource> found;
};

// `key_text` is the key in UTF-8, used for matching and in messages.
PluginLookup look_up_plugin(std::u16string_view key, std::string_view key_text);

// A relative module path joined to the folder it is relative to.
std::string resolve_module_path(const std::string& path, const std::string& base_folder);

}  // namespace cf::foundation

#endif  // CF_FOUNDATION_PLUGIN_REGISTRY_H
