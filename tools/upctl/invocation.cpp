/*
 * Turns the program's arguments, or one line of the shell, into a Command, using a CLI11 parser
 * that is built anew for each call. Both entry points register the shared commands through
 * add_commands, add the ones that belong to them alone, and hand the words in reverse to
 * run_parser, which turns CLI11's exceptions into a Parsing. CLI11 writes straight into the
 * caller's structure through references, so the defaults of members that no option names stay as
 * they were. Names and values are then made valid text, and the `help` command is answered on the
 * spot, which leaves the caller nothing to run. The verb predicates at the top of the public part
 * sort commands by their effect on the store.
 */
#include "tools/upctl/invocation.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>

#include "tools/upctl/output.h"
#include "tools/upctl/text.h"
#include "userprofile/data_source_table.hpp"

namespace upctl {
namespace {

constexpr const char* kDescription = "Reads and changes user profiles through the user-profile component.";
// Both the program's and the shell's footer begin with this. The parts are joined with nothing
// between them, so each part but the last has to end in a newline.
constexpr const char* kFooterNames =
    "Values that begin with - follow --, as in: add alice note -- -x\n"
    "Names (contexts, users, keys) are kept lower-cased; an import file that spells one name in two ways is refused.\n";
// The arguments of a process are anyone's to read in the process list; the password has places of its own.
constexpr const char* kFooterPassword =
    "A password in --source shows in the process list: the PostgreSQL source takes it, as libpq does, from "
    "PGPASSWORD, from the password file (PGPASSFILE, else ~/.pgpass; on Windows %APPDATA%\\postgresql\\pgpass.conf) "
    "or from a service file (--source 'postgresql://?service=NAME', the file in PGSERVICEFILE, else "
    "~/.pg_service.conf).\n";
constexpr const char* kFooterStatus = "Exit status: 0 success, 1 not found, 2 usage error or invalid argument, 3 any other failure.";

constexpr std::size_t kHelpColumn = 40;

// Each data source's `field` (its form or help), joined by " or ", in table order.
std::string source_forms(std::string_view VizAru::DataSourceRow::*field)
{
    // The separator goes in front of every form but the first, which is the one met while `joined`
    // is still empty: forms X and Y give "X or Y", and a single form gives just "X".
    std::string joined;
    for (const VizAru::DataSourceRow& row : VizAru::kDataSources) joined += (joined.empty() ? "" : " or ") + std::string(row.*field);
    return joined;
}

CLI::App* verb(CLI::App& app, Command& command, const char* name, const char* help, Verb which)
{
    // The callback keeps a reference to `command`, which must therefore outlive the parse, and its
    // own copy of `which`. CLI11 runs it after the whole line has parsed, so a line that fails
    // leaves the verb at its default.
    CLI::App* sub = app.add_subcommand(name, help);
    sub->callback([&command, which] { command.verb = which; });
    return sub;
}

void user_key(CLI::App* sub, Command& command)
{
    // CLI11 fills positionals in the order in which they are added, so USER has to come before
    // KEY, and both before the VALUE list that `values` adds. `add alice note x y` thus gives user
    // "alice", key "note" and the values "x" and "y".
    sub->add_option("USER", command.user, "user name")->required();
    sub->add_option("KEY", command.key, "key")->required();
}

void values(CLI::App* sub, Command& command, const char* help)
{
    // A list option takes as many words as follow, so no positional can be added after it. Being
    // required, it needs at least one value.
    sub->add_option("VALUE", command.values, help)->required();
}

// The commands that a program call and a shell line have in common.
void add_commands(CLI::App& app, Command& command)
{
    user_key(verb(app, command, "read", "print each value of a key on its own line", Verb::read), command);

    CLI::App* add = verb(app, command, "add", "add values to a key, creating user and key", Verb::add);
    user_key(add, command);
    values(add, command, "values to add");

    CLI::App* set = verb(app, command, "set", "replace every value of an existing key", Verb::set);
    user_key(set, command);
    values(set, command, "the key's new values");

    CLI::App* remove = verb(app, command, "remove",
                            "remove values; one value leaves the key even when empty, several are "
                            "removed together and take an emptied key (and user) away",
                            Verb::remove);
    user_key(remove, command);
    values(remove, command, "values to remove");

    // `remove-key` takes no values: it shares USER and KEY with the commands above, and the key
    // goes whole.
    user_key(verb(app, command, "remove-key", "remove a key with all its values", Verb::remove_key), command);

    CLI::App* remove_user = verb(app, command, "remove-user", "remove a user with all keys", Verb::remove_user);
    remove_user->add_option("USER", command.user, "user name")->required();

    CLI::App* show = verb(app, command, "show", "print a user's keys and values", Verb::show);
    show->add_option("USER", command.user, "user name")->required();
    show->add_flag("--json", command.json, "print JSON");

    CLI::App* exported = verb(app, command, "export", "print every user of the context as the data source holds it",
                              Verb::export_context);
    exported->add_flag("--json", command.json, "print JSON (the form import reads)");

    CLI::App* imported = verb(app, command, "import",
                              "restore users, keys and values from an export's JSON file: each key in the file "
                              "replaces the context's key of that name (--replace: the whole context becomes the "
                              "file); the file's context is the one imported into unless --context names another",
                              Verb::import_file);
    imported->add_option("FILE", command.file, "JSON file written by export --json; - is standard input")->required();
    imported->add_flag("--replace", command.replace, "remove the users and keys that the file does not hold: a full restore");
    imported->add_flag("--into", command.into, "import into the chosen context even when the file names another");
    // The check refuses 0, so a max_size of 0 can only mean that the option was not given.
    // import_limit reads it that way and falls back to kImportLimit, which is 1 << 30 or
    // 1073741824 bytes.
    imported->add_option("--max-size", command.max_size, "refuse a file longer than this (default 1 GiB)")
        ->type_name("BYTES")
        ->check(CLI::PositiveNumber);

    verb(app, command, "contexts", "list the contexts that the data source holds", Verb::contexts);
    verb(app, command, "compact", "give the data source's free space back (the store shrinks)", Verb::compact);
}

// CLI11 reports a usage error as a description; the tool reports it on one line of its own.
Parsing run_parser(CLI::App& app, std::vector<std::string> reversed)
{
    // This form of parse expects the last word first and uses the vector up as it goes, hence the
    // parameter taken by value. The help and version exceptions derive from ParseError: their
    // handlers must stay ahead of it, or a request for help would come back as an error. They
    // return an empty error, which tells the caller that the answer is already printed.
    try {
        app.parse(reversed);
        return {true, {}};
    } catch (const CLI::CallForHelp&) {
        write_output(app.help());
        return {false, {}};
    } catch (const CLI::CallForVersion& version) {
        write_output(std::string(version.what()) + '\n');
        return {false, {}};
    } catch (const CLI::CallForAllHelp&) {
        write_output(app.help("", CLI::AppFormatMode::All));
        return {false, {}};
    } catch (const CLI::ParseError& error) {
        // A word that names no command is left over; CLI11 would only say that one is missing.
        const std::vector<std::string> left = app.remaining();
        // `frob` alone gives "unknown command frob". `read bob` did name a command and merely
        // lacks its KEY, so there CLI11's own message is the useful one.
        if (app.get_subcommands().empty() && !left.empty()) return {false, "unknown command " + left.front()};
        return {false, error.what()};
    }
}

// Names and values from arguments and shell words hold only valid text: an encoded surrogate
// there is replaced as the component has always been given it, so that only the component's own
// lone surrogates keep their sequences inside the tool.
void make_valid(Command& command)
{
    command.user = valid_text(command.user);
    command.key = valid_text(command.key);
    for (std::string& value : command.values) value = valid_text(value);
}

}  // namespace

bool blank(const std::string& name) noexcept
{
    // all_of holds for an empty range, so an empty name counts as blank too; a caller that wants
    // to let it through tests for that first. Only these four characters count: " \t" is blank, "
    // a" is not.
    return std::all_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

bool changes_context(Verb verb) noexcept
{
    // A verb that is not listed counts as changing nothing, so a new command that edits profiles
    // has to be added here or it will not be seen as needing a commit. `shell` and `serve` also
    // answer false, although work done inside them may change the context.
    switch (verb) {
    case Verb::add:
    case Verb::set:
    case Verb::remove:
    case Verb::remove_key:
    case Verb::remove_user:
    case Verb::import_file: return true;  // compact changes no profile
    default: return false;
    }
}

bool only_reads(Verb verb) noexcept
{
    // Not the opposite of changes_context: compact, shell and serve, for example, are false in
    // both. Code that needs to know whether the store may be written has to ask the right one of
    // the two.
    switch (verb) {
    case Verb::read:
    case Verb::show:
    case Verb::export_context:
    case Verb::contexts:
    case Verb::watch:
    case Verb::history: return true;
    default: return false;
    }
}

// `out` should come in freshly made, since it is not reset here and options that are absent leave
// their members alone. The checks after the parse look at parsing.run first, so they neither
// replace an earlier error nor complain once help has been printed. An empty database name can be
// told from a missing --db because `db` is an optional.
Parsing parse_invocation(int argc, const char* const* argv, Invocation& out)
{
    CLI::App app(kDescription, "upctl");
    // Wide enough for the longest option with its notes ("--source URI Excludes: --db"), so that
    // no description runs into an option's name.
    app.get_formatter()->column_width(kHelpColumn);
    app.footer(std::string(kFooterNames) + kFooterPassword + kFooterStatus);
    // Exactly one command is needed; a line with global options alone is an error.
    app.require_subcommand(1);
    app.fallthrough();  // global options may follow the command too
    CLI::Option* db =
        app.add_option("--db", out.db, "database file of the default data source (else the plug-in registry decides)")
            ->type_name("FILE");
    // A validator accepts by returning an empty string; any other text becomes the error message.
    // The help column shows each source's `help` text, while a refusal lists the `form` texts.
    app.add_option("--source", out.source, "data source: " + source_forms(&VizAru::DataSourceRow::help) +
                                               " (else the plug-in registry decides)")
        ->type_name("URI")
        ->excludes(db)
        ->check(CLI::Validator(
            [](const std::string& value) -> std::string {
                // The message names no part of the value: a URI may hold a password.
                if (VizAru::chosen_source(value)) return {};
                return "takes " + source_forms(&VizAru::DataSourceRow::form);
            },
            "", "source"));
    CLI::Option* context = app.add_option("--context", out.context, "system context (import: else the file's)")
                               ->type_name("NAME")
                               ->capture_default_str();
    // trace_level is an optional, so leaving the option out differs from giving 0, which asks for
    // no tracing.
    app.add_option("--trace-level", out.trace_level,
                   "trace level: 0 none, 2 failures, 4 to 7 everything (trace lines go to standard error)")
        ->type_name("N")
        ->check(CLI::Range(0, 7));
    app.set_version_flag("--version", "upctl " UPCTL_VERSION);
    // A subcommand copies the fallthrough setting and the footer from its parent when it is
    // created. Both must therefore be set before this call, or `read bob note --db FILE` would no
    // longer find --db.
    add_commands(app, out.command);
    CLI::App* shell = verb(app, out.command, "shell",
                           "read commands from standard input, one per line (# starts a comment line); commit at "
                           "the end; a script stops at its first failing line and commits nothing more, the "
                           "prompt goes on; the exit status is the first failure's",
                           Verb::shell);
    // With neither flag both members stay false, and the default applies: a script stops at a
    // failing line, the prompt goes on. The two flags exclude each other, so both can never be
    // true after a successful parse.
    CLI::Option* keep_going = shell->add_flag("--keep-going", out.command.keep_going, "go on after a failing line");
    shell->add_flag("--stop-on-error", out.command.stop_on_error, "stop at a failing line, also at the prompt")
        ->excludes(keep_going);
    CLI::App* watch = verb(app, out.command, "watch",
                           "wait for other stations' commits to the context and print each changed user's profile "
                           "(removed users as \"USER (removed)\"), one document per change, until interrupted",
                           Verb::watch);
    // Not required, unlike USER elsewhere: `user` stays empty when the word is left out, which
    // means every user of the context.
    watch->add_option("USER", out.command.user, "only this user");
    watch->add_flag("--json", out.command.json, "print each change as a JSON document");
    watch->add_option("--changes", out.command.changes, "stop after this many changes")->type_name("N");
    CLI::App* history = verb(app, out.command, "history",
                             "print the context's newest commits as the data source keeps them: revision, time, "
                             "the committing station's own name for itself, the users touched",
                             Verb::history);
    // The range refuses 0 and bounds what one call can ask for; the default of 20 comes from
    // Command.
    history->add_option("--last", out.command.last, "how many of the newest commits (default 20)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1000000u));
    history->add_flag("--json", out.command.json, "print them as one JSON document");
    CLI::App* serve = verb(app, out.command, "serve",
                           "serve a page for administrators: browse, search, edit, export and import the "
                           "context's profiles in a browser; prints the URL (with a one-time token) to open",
                           Verb::serve);
    serve->add_option("--listen", out.command.listen, "address and port to listen on (default 127.0.0.1:8470; port 0: any)")
        ->type_name("ADDR:PORT");
    CLI::Option* cert = serve->add_option("--tls-cert", out.command.tls_cert, "certificate (PEM) for HTTPS")->type_name("FILE");
    CLI::Option* key = serve->add_option("--tls-key", out.command.tls_key, "private key (PEM) for HTTPS")->type_name("FILE");
    // Each option needs the other, so a certificate without its key, or a key without its
    // certificate, is a usage error. As --insecure-http excludes the certificate, it cannot go
    // with the key either.
    cert->needs(key);
    key->needs(cert);
    serve->add_flag("--insecure-http", out.command.insecure_http,
                    "allow plain HTTP on an address other than loopback: anyone on the network path can read the "
                    "token and every profile, and change them")
        ->excludes(cert);
    // A list option would otherwise take every word that follows. With extra arguments off, each
    // --host-name takes one name and the option is repeated for more.
    serve->add_option("--host-name", out.command.host_names,
                      "a DNS name of this machine that the page may be opened under (again for more); "
                      "without it only IP addresses, and localhost on loopback, are answered")
        ->type_name("NAME")
        ->allow_extra_args(false);
    verb(app, out.command, "help", "print this text", Verb::help);

    std::vector<std::string> reversed;
    // The program's own name, argv[0], is left out: `upctl read bob note` becomes "note", "bob",
    // "read".
    for (int i = argc - 1; i > 0; --i) reversed.emplace_back(argv[i]);
    Parsing parsing = run_parser(app, std::move(reversed));
    // Tells `--context Default` from no option at all, which the text of `context` cannot, and
    // import needs to know it before it takes the file's context. It has to be read before
    // app.clear() below, which resets the counts.
    out.context_given = context->count() > 0;
    out.context = valid_text(out.context);
    make_valid(out.command);
    // Once a command has been parsed, app.help() prints that command's help; clear() forgets the
    // command, so that the whole text comes out.
    if (parsing.run && out.command.verb == Verb::help) {
        app.clear();  // the help of the whole program, not of the `help` command
        write_output(app.help());
        parsing.run = false;
    }
    // An empty name would leave the plug-in to its default file: a script whose variable came
    // out empty would change the user's own profiles.
    if (parsing.run && out.db && out.db->empty()) parsing = {false, "the database file name is empty"};
    // A context named by blanks alone would be listed as an empty-looking line, and no one could
    // tell it from another such name.
    if (parsing.run && !out.context.empty() && blank(out.context)) parsing = {false, "the context name holds only blanks"};
    return parsing;
}

Parsing parse_shell_command(const std::vector<std::string>& words, Command& out)
{
    CLI::App app("Commands, one per line; words are split at blanks, double quotes keep a value with "
                 "blanks together (\\\" and \\\\ inside them stand for \" and \\).",
                 "");
    // The caller may pass the same Command for line after line. Without the reset, flags would
    // carry over: after `show bob --json`, a plain `show bob` would print JSON as well.
    out = Command{};
    // The password notes are left out, as the shell's commands have no --source to put one in.
    app.footer(std::string(kFooterNames) + kFooterStatus);
    app.require_subcommand(1);
    // shell, watch, history and serve are not registered here, so inside the shell they are
    // reported as unknown commands.
    add_commands(app, out);
    verb(app, out, "commit", "write the context back to its data source now", Verb::commit);
    verb(app, out, "refresh", "bring in what other stations committed; this session's changes stay, uncommitted",
         Verb::refresh);
    verb(app, out, "help", "print this text", Verb::help);
    verb(app, out, "quit", "commit when anything changed and leave", Verb::quit);

    // The reverse iterators give the words last first, as run_parser needs them. A line without
    // words fails for want of a command.
    Parsing parsing = run_parser(app, std::vector<std::string>(words.rbegin(), words.rend()));
    make_valid(out);
    if (parsing.run && out.verb == Verb::help) {
        app.clear();  // the help of the whole shell, not of the `help` command
        write_output(app.help());
        parsing.run = false;
    }
    return parsing;
}

}  // namespace upctl
