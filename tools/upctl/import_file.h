// The file that import reads: the JSON that export --json writes.
#ifndef UPCTL_IMPORT_FILE_H
#define UPCTL_IMPORT_FILE_H

#include <optional>
#include <string>

#include "tools/upctl/profile_tree.h"

namespace upctl {

struct ImportFile {
    std::optional<std::string> context;  // the file's "context" member, when it has one
    ContextProfiles users;               // in the file's order
};

// `path` "-" is standard input. RESULT_FAIL, with the system's reason, when the file cannot be
// read; RESULT_INVALID_ARG when it is not of the export's form or holds what the component
// cannot keep exactly: a NUL character in a name or value, or two spellings of one folded name
// (the component would merge them). `reason` says what is wrong and where.
CFRESULT read_import_file(const std::string& path, ImportFile& out, std::string& reason);

// A name or value as the messages quote it: JSON's form, so that every character shows.
std::string quoted_name(const std::string& text);

}  // namespace upctl

#endif  // UPCTL_IMPORT_FILE_H
