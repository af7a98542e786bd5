// The file that import reads: the JSON that export --json writes.
#ifndef UPCTL_IMPORT_FILE_H
#define UPCTL_IMPORT_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/upctl/invocation.h"
#include "tools/upctl/profile_tree.h"

namespace upctl {

// The most that import reads of a file unless --max-size says otherwise: far more than an
// export of any context that the component holds in memory.
inline constexpr std::uint64_t kImportLimit = std::uint64_t{1} << 30;

struct ImportFile {
    std::optional<std::string> context;  // the file's "context" member, when it has one
    ContextProfiles users;               // in the file's order
};

// `path` "-" is standard input. RESULT_FAIL, with the system's reason, when the file cannot be
// read; RESULT_INVALID_ARG when it is not of the export's form or holds what the component
// cannot keep exactly: a NUL character in a name or value, or two spellings of one folded name
// (the component would merge them). `reason` says what is wrong and where.
// `limit`: the most bytes read; a longer file is refused (RESULT_INVALID_ARG) once that many are
// read, so that an endless input is neither held nor waited for.
CFRESULT read_import_file(const std::string& path, ImportFile& out, std::string& reason,
                          std::uint64_t limit = kImportLimit);

// The limit an import command reads its file with.
inline std::uint64_t import_limit(const Command& command) noexcept
{
    return command.max_size != 0 ? command.max_size : kImportLimit;
}

// JSON text parsed as import reads a file: an escaped lone surrogate (\uD800) in a string is
// taken as that unit, every string (member names included) kept in upctl's exact form (text.h).
// Discarded (is_discarded) when the text is not JSON.
nlohmann::json parse_exact_json(std::string_view text);

// A name or value as the messages quote it: JSON's form, so that every character shows, cut as
// echoed (text.h) cuts it.
std::string quoted_name(const std::string& text);

}  // namespace upctl

#endif  // UPCTL_IMPORT_FILE_H
