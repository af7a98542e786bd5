// The file that import reads: the JSON that export --json writes.
#ifndef UPCTL_IMPORT_FILE_H
#define UPCTL_IMPORT_FILE_H

#include <string>

#include "tools/upctl/profile_tree.h"

namespace upctl {

// RESULT_FAIL when the file cannot be read, RESULT_INVALID_ARG when it is not of the export's
// form; `reason` says what is wrong and where.
CFRESULT read_import_file(const std::string& path, ContextProfiles& out, std::string& reason);

}  // namespace upctl

#endif  // UPCTL_IMPORT_FILE_H
