// What upctl was asked to do: the global options and one command, from the program's arguments
// or from one line of the shell.
#ifndef UPCTL_INVOCATION_H
#define UPCTL_INVOCATION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace upctl {

enum class Verb {
    read, add, set, remove, remove_key, remove_user, show, export_context, import_file, contexts, compact, shell,
    watch, commit, refresh, help, quit, serve, history
};

struct Command {
    Verb verb = Verb::help;
    std::string user;
    std::string key;
    std::vector<std::string> values;
    std::string file;
    bool json = false;
    bool into = false;     // import: into the chosen context, whatever context the file names
    bool replace = false;  // import: the context becomes exactly what the file holds
    uint64_t max_size = 0;  // import: the most bytes read of the file (0: the default limit)
    bool keep_going = false;     // shell: go on after a failing line
    bool stop_on_error = false;  // shell: stop at a failing line
    uint32_t changes = 0;        // watch: stop after this many changes (0: until interrupted)
    uint32_t last = 20;          // history: how many of the newest commits
    std::string listen = "127.0.0.1:8470";  // serve: ADDR:PORT (port 0: any free one)
    std::string tls_cert, tls_key;          // serve: PEM files; both or neither
    bool insecure_http = false;             // serve: plain HTTP on an address beyond this machine
    std::vector<std::string> host_names;    // serve: DNS names it also answers to
};

struct Invocation {
    std::optional<std::string> db;
    // sqlite:FILE or a postgresql:// (postgres://) URI; checked by the parser, never echoed, since
    // a URI may hold a password.
    std::optional<std::string> source;
    std::string context = "Default";
    bool context_given = false;  // --context was on the command line
    std::optional<uint32_t> trace_level;  // without it the trace library keeps its own level
    Command command;
};

// Whether a command changes the context, so that it has to be committed.
bool changes_context(Verb verb) noexcept;
// Whether a name is empty or only blanks (a context of blanks alone is refused).
bool blank(const std::string& name) noexcept;
// Whether a command only reads the store (read, show, export, contexts, watch, history).
bool only_reads(Verb verb) noexcept;

// What parsing decided: run, or stop because help was printed (no error) or the arguments are
// not usable (error says why).
struct Parsing {
    bool run = false;
    std::string error;
};

Parsing parse_invocation(int argc, const char* const* argv, Invocation& out);
// One shell line, already split into words: the commands without `shell`, plus commit, help
// and quit. `help` is answered here, with the text of every shell command.
Parsing parse_shell_command(const std::vector<std::string>& words, Command& out);

}  // namespace upctl

#endif  // UPCTL_INVOCATION_H
