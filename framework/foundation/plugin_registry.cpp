/*
 * Finds the value registered for a plug-in key and turns the module path in it into one that can
 * be loaded. The key's own environment variable is asked first, then the registry file. Each value
 * found travels with the folder its relative paths start from: the library's folder for the
 * variable, the registry file's folder for a line of that file. The caller takes the value apart
 * and passes the path with that folder to resolve_module_path. Trouble with the file is traced and
 * otherwise treated as nothing found.
 */
#include "plugin_registry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cf/cf_handles.hpp"
#include "foundation_trace.h"
#include "platform/platform.h"
#include "plugin_entry.h"
#include "plugin_key.h"

namespace cf::foundation {
namespace {

constexpr char registry_variable[] = "CF_PLUGIN_REGISTRY";
constexpr char default_registry_name[] = "plugins.conf";

// An address inside this library, to ask the platform where the library lies.
const char library_anchor = 0;

// Taken when the library is loaded: the loader may report the path the host gave it, which is
// relative to the working folder of that moment.
// Empty when the folder cannot be told, also when telling it throws.
std::string absolute_library_folder() noexcept
{
    // Declared outside the guarded call, so that it is still there to return, and empty, when
    // something inside throws.
    std::string answer;
    (void)cf::guarded([&] {
        const std::string folder = platform::module_folder(&library_anchor);
        if (folder.empty()) return RESULT_OK;
        // Going through std::u8string makes the path read the bytes as UTF-8, whatever the
        // platform's narrow encoding is.
        const std::u8string absolute =
            std::filesystem::absolute(std::filesystem::path(std::u8string(folder.begin(), folder.end()))).u8string();
        answer.assign(absolute.begin(), absolute.end());
        return RESULT_OK;
    });
    return answer;
}

const std::string library_folder_at_load = absolute_library_folder();

// An unset variable and an empty one are the same.
std::optional<std::string> environment_value(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
}

// "." when the folder cannot be told, so that a relative module path is still taken as a path
// and not searched for along the loader's search path.
std::string library_folder()
{
    return library_folder_at_load.empty() ? std::string(".") : library_folder_at_load;
}

std::string folder_of(const std::string& file)
{
    const char separators[] = {'/', platform::path_separator, '\0'};
    const auto at = file.find_last_of(separators);
    if (at == std::string::npos) return ".";
    // "conf/plugins.conf" gives "conf", and "/plugins.conf" gives "/", since cutting at position 0
    // would leave nothing.
    return at == 0 ? file.substr(0, 1) : file.substr(0, at);
}

enum class FileState { read, absent, unreadable };

FileState read_file(const std::string& path, std::string& content)
{
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    // Asked before `error`, which may be set for a missing file too; absence is an ordinary case
    // and is not traced.
    if (status.type() == std::filesystem::file_type::not_found) return FileState::absent;
    if (error || std::filesystem::is_directory(status)) return FileState::unreadable;
    std::ifstream in(file, std::ios::binary);
    if (!in) return FileState::unreadable;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal, so only a failed read counts.
    return in.bad() ? FileState::unreadable : FileState::read;
}

void trace_skipped_line(std::string_view key_text, const std::string& file, std::size_t line,
                        std::string_view reason) noexcept
{
    when_tracing_failures([&] {
        trace_failure("CreateMainPluginByKey, key %1: registry file %2, line %3 skipped: %4",
                      {key_text, file, std::to_string(line), reason});
    });
}

// The value of the first line whose key matches; malformed lines are reported and skipped.
std::optional<std::string> find_in_registry(std::string_view content, std::string_view key_text,
                                            const std::string& file)
{
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    // Left in place, the mark would become part of the first line's key, which would then never
    // match.
    if (content.substr(0, byte_order_mark.size()) == byte_order_mark) content.remove_prefix(byte_order_mark.size());
    std::size_t number = 0;
    while (!content.empty()) {
        const auto end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // The last line may lack its newline; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        // Counted before blank and comment lines are passed over, so that traced numbers match the
        // file.
        ++number;

        // A '#' starts a comment wherever it stands, so a value cannot contain one.
        line = trim_blanks(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            trace_skipped_line(key_text, file, number, "no '=' between key and value");
            continue;
        }
        const std::string_view line_key = trim_blanks(line.substr(0, equals));
        if (line_key.empty()) {
            trace_skipped_line(key_text, file, number, "empty key");
            continue;
        }
        // Only the first '=' separates, so later ones belong to the value. A matching line ends
        // the search even when its value is empty.
        if (same_key(line_key, key_text)) return std::string(trim_blanks(line.substr(equals + 1)));
    }
    return std::nullopt;
}

}  // namespace

// The variable name and the registry file are recorded even when nothing is found, because the
// caller names both in its failure message.
PluginLookup look_up_plugin(std::u16string_view key, std::string_view key_text)
{
    PluginLookup lookup;
    lookup.variable = plugin_variable_name(key);
    if (auto value = environment_value(lookup.variable)) {
        const std::string_view trimmed = trim_blanks(*value);
        // A variable holding only blanks counts as unset, and the registry file is still asked.
        if (!trimmed.empty()) {
            lookup.found = PluginSource{std::string(trimmed), library_folder()};
            return lookup;
        }
    }

    const auto named = environment_value(registry_variable);
    lookup.registry_file =
        named ? *named : library_folder() + platform::path_separator + default_registry_name;
    std::string content;
    switch (read_file(lookup.registry_file, content)) {
    case FileState::absent:
        return lookup;
    case FileState::unreadable:
        trace_failure("CreateMainPluginByKey, key %1: registry file %2 exists but cannot be read",
                      {key_text, lookup.registry_file});
        return lookup;
    case FileState::read:
        break;
    }
    if (auto value = find_in_registry(content, key_text, lookup.registry_file))
        lookup.found = PluginSource{std::move(*value), folder_of(lookup.registry_file)};
    return lookup;
}

std::string resolve_module_path(const std::string& path, const std::string& base_folder)
{
    if (platform::is_absolute_path(path)) return path;
    std::string resolved = base_folder;
    // Base "conf" and path "a.so" need a separator between them, while base "/" already ends in
    // one. An empty base gets none, as a leading separator would make the path start at the root.
    if (!resolved.empty() && resolved.back() != '/' && resolved.back() != platform::path_separator)
        resolved += platform::path_separator;
    return resolved + path;
}

}  // namespace cf::foundation
