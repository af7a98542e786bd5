// How a plug-in key is spelled where it is looked up: as an environment variable name and as
// the key of a registry file line.
#ifndef CF_FOUNDATION_PLUGIN_KEY_H
#define CF_FOUNDATION_PLUGIN_KEY_H

#include <string>
#include <string_view>

namespace cf::foundation {

// "CF_PLUGIN_" and the key upper-cased, every unit other than A-Z and 0-9 turned into '_'
// (so a non-ASCII character, or each half of a surrogate pair, is one '_').
std::string plugin_variable_name(std::u16string_view key);

// Registry keys match ASCII-case-insensitively; other bytes must be equal.
bool same_key(std::string_view a, std::string_view b) noexcept;

}  // namespace cf::foundation

#endif  // CF_FOUNDATION_PLUGIN_KEY_H
