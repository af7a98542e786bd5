// The shell: commands from standard input, one per line, against one initialised context.
#ifndef UPCTL_SHELL_H
#define UPCTL_SHELL_H

#include <string>
#include <vector>

#include "tools/upctl/invocation.h"
#include "tools/upctl/outcome.h"
#include "tools/upctl/session.h"

namespace upctl {

// Words split at blanks; double quotes keep blanks inside a word, and within them a backslash
// before " or before another backslash stands for that character. False, with the reason, for
// a quote left open.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error);

// Runs until end of input or `quit`, then commits when anything changed. Blank lines and lines
// whose first word starts with # are passed over. A failing line is reported; a script (input
// that is not a terminal) stops there and commits nothing more, the prompt goes on, unless
// `shell` says --keep-going or --stop-on-error. The status is the first failure's, kSuccess
// when there was none.
ExitStatus run_shell(Session& session, const Command& shell);

}  // namespace upctl

#endif  // UPCTL_SHELL_H
