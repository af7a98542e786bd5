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

ExitStatus run_shell(Session& session, const Command& shell)
{
    const bool interactive = cf::platform::stdin_is_terminal();
    const bool stop_on_error = shell.stop_on_error || (!interactive && !shell.keep_going);
    ExitStatus first_failure = kSuccess;
    const auto failed = [&first_failure](ExitStatus status) {
        if (first_failure == kSuccess) first_failure = status;
    };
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
        ExitStatus status = kSuccess;
        Command command;
        if (!split_words(line, words, error)) {
            status = report_failure(RESULT_INVALID_ARG, error + where);
        } else if (words.empty() || words.front().front() == '#') {
            continue;
        } else {
            const Parsing parsing = parse_shell_command(words, command);
            if (!parsing.error.empty()) status = report_failure(RESULT_INVALID_ARG, parsing.error + where);
            else if (!parsing.run) continue;
        }
        if (status == kSuccess) {
            if (command.verb == Verb::quit) break;
            const Outcome outcome = run_command(session, command, where);
            if (command.verb == Verb::commit && outcome.status == kSuccess) changed = false;
            changed = changed || outcome.changed;
            status = outcome.status;
        }
        if (status == kSuccess) continue;
        failed(status);
        // What the script did since its last commit stays uncommitted: half a script is no state
        // that anyone asked for.
        if (stop_on_error) return first_failure;
    }
    if (!changed) return first_failure;
    Command commit;
    commit.verb = Verb::commit;
    const Outcome committed = run_command(session, commit);
    if (committed.status != kSuccess) failed(committed.status == kOutcomeUnknown ? kOutcomeUnknown : kFailure);
    return first_failure;
}

}  // namespace upctl
