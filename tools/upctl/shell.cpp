#include "tools/upctl/shell.h"

#include <cstdio>
#include <iostream>

#include "platform/platform.h"
#include "tools/upctl/commands.h"
#include "tools/upctl/invocation.h"
#include "tools/upctl/output.h"
#include "tools/upctl/text.h"
#include "tools/upctl/trace_capture.h"

namespace upctl {

bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    std::string word;
    // Tells an empty quoted word from no word at all: the line a "" b" "c gives three words, a, an
    // empty one and b c.
    bool in_word = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') quoted = false;
            else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) word += line[++i];
            else word += c;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            // A carriage return outside quotes ends a word like a blank, so CRLF line ends add
            // nothing to the last word.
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

namespace {

// What a stop signal drops: the lines that changed the context since its last commit. The note
// is made before the stop comes, since a signal handler cannot make it.
class Uncommitted {
public:
    void changed(const std::string& line)
    {
        lines_.push_back(echoed(line));
        note();
    }
    void committed()
    {
        lines_.clear();
        note();
    }

private:
    void note() const
    {
        if (lines_.empty()) return cf::platform::set_stopping_note({});
        std::string text = "upctl: stopped; not committed, so dropped:";
        constexpr std::size_t kRoom = 3500;  // the note keeps 4095 bytes: the last words must fit
        std::size_t shown = 0;
        for (const std::string& line : lines_) {
            if (text.size() + line.size() > kRoom) break;
            text += (shown == 0 ? " " : "; ") + line;
            ++shown;
        }
        if (shown < lines_.size()) text += " and " + std::to_string(lines_.size() - shown) + " more lines";
        cf::platform::set_stopping_note(text + '\n');
    }

    std::vector<std::string> lines_;
};

// Runs one command with stop signals held: a command, its output and its commit end whole.
Outcome held_command(Session& session, const Command& command, const std::string& where, const std::string& line,
                     Uncommitted& uncommitted)
{
    struct Hold {
        Hold() noexcept { cf::platform::hold_stop_signals(); }
        ~Hold() { cf::platform::release_stop_signals(); }  // a stop that came meanwhile ends the run here
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    } const hold;
    const Outcome outcome = run_command(session, command, where);
    report_notices();
    if (command.verb == Verb::commit && outcome.status == kSuccess) uncommitted.committed();
    else if (outcome.changed) uncommitted.changed(line);
    return outcome;
}

}  // namespace

ExitStatus run_shell(Session& session, const Command& shell)
{
    Uncommitted uncommitted;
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
        // The component would cut a name or value at a NUL, and an export of such a value could
        // not be imported again: refused as import refuses it.
        if (line.find('\0') != std::string::npos) {
            status = report_failure(RESULT_INVALID_ARG,
                                    "the line holds a NUL character, which names and values cannot hold" + where);
        } else if (!split_words(line, words, error)) {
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
            const Outcome outcome = held_command(session, command, where, line, uncommitted);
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
    const Outcome committed = held_command(session, commit, {}, "commit", uncommitted);
    if (committed.status != kSuccess) failed(committed.status == kOutcomeUnknown ? kOutcomeUnknown : kFailure);
    return first_failure;
}

}  // namespace upctl
