#include "tools/upctl/shell.h"

#include <cstdio>
#include <iostream>

#include "platform/platform.h"
#include "tools/upctl/commands.h"
#include "tools/upctl/invocation.h"
#include "tools/upctl/output.h"

namespace upctl {

bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') quoted = false;
            else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) word += line[++i];
            else word += c;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            in_word = true;
            if (c == '"') quoted = true;
            else word += c;
        }
    }
    if (quoted) {
        error = "a double quote is not closed";
        return false;
    }
    if (in_word) words.push_back(std::move(word));
    return true;
}

ExitStatus run_shell(Host& host, const std::string& context)
{
    const bool interactive = cf::platform::stdin_is_terminal();
    bool changed = false;
    std::string line;
    for (unsigned number = 1;; ++number) {
        if (interactive) write_output("upctl> ");
        std::string unwritten;
        (void)output_written(unwritten);
        if (!std::getline(std::cin, line)) {
            if (interactive) write_output("\n");  // the terminal's next prompt on a line of its own
            break;
        }
        // A script's failures name their line; at the prompt the line is the one just typed.
        const std::string where = interactive ? std::string() : " (line " + std::to_string(number) + ")";

        std::vector<std::string> words;
        std::string error;
        if (!split_words(line, words, error)) {
            (void)report_failure(RESULT_INVALID_ARG, error + where);
            continue;
        }
        if (words.empty()) continue;
        Command command;
        const Parsing parsing = parse_shell_command(words, command);
        if (!parsing.error.empty()) (void)report_failure(RESULT_INVALID_ARG, parsing.error + where);
        if (!parsing.run) continue;
        if (command.verb == Verb::quit) break;

        const Outcome outcome = run_command(host, context, command, where);
        if (command.verb == Verb::commit && outcome.status == kSuccess) changed = false;
        changed = changed || outcome.changed;
    }
    std::fflush(stdout);
    if (!changed) return kSuccess;
    const Outcome committed = run_command(host, context, Command{Verb::commit, {}, {}, {}, {}, false});
    return committed.status == kSuccess ? kSuccess : kFailure;
}

}  // namespace upctl
