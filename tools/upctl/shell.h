// The shell: commands from standard input, one per line, against one initialised context.
#ifndef UPCTL_SHELL_H
#define UPCTL_SHELL_H

#include <string>
#include <vector>

#include "tools/upctl/host.h"
#include "tools/upctl/outcome.h"

namespace upctl {

// Words split at blanks; double quotes keep blanks inside a word, and within them a backslash
// before " or before another backslash stands for that character. False, with the reason, for
// a quote left open.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error);

// Runs until end of input or `quit`, then commits when anything changed: kFailure when that
// commit fails, else kSuccess. A failing line is reported and the shell goes on.
ExitStatus run_shell(Host& host, const std::string& context);

}  // namespace upctl

#endif  // UPCTL_SHELL_H
