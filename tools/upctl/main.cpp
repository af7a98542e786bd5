// upctl: a host of the user-profile component for the command line. It loads the module from
// its own folder through the entry points, as a run time does, and drives the interface.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cf/cf_trace.h"
#include "framework/text/password_mask.h"
#include "platform/platform.h"
#include "tools/upctl/commands.h"
#include "tools/upctl/host.h"
#include "tools/upctl/import_file.h"
#include "tools/upctl/invocation.h"
#include "tools/upctl/outcome.h"
#include "tools/upctl/output.h"
#include "tools/upctl/serve.h"
#include "tools/upctl/session.h"
#include "tools/upctl/shell.h"
#include "tools/upctl/text.h"
#include "tools/upctl/trace_capture.h"
#include "userprofile/data_source_table.hpp"

namespace {

using namespace upctl;

constexpr const char* kSourcePasswordWarning =
    "warning: the --source URI holds a password, which the process list shows to other users; give it in "
    "PGPASSWORD, a password file or a service file instead (upctl help)\n";

// Points the data-source key at `row`'s plug-in with `creation`, for this process and for the
// data-source instances it creates.
void use_source_row(const VizAru::DataSourceRow& row, std::string_view creation)
{
    const std::string value =
        beside_program(std::string(row.module)) + "|" + std::string(row.class_id) + "|" + std::string(creation);
    cf::platform::set_environment(std::string(VizAru::kDataSourceVariable).c_str(), value.c_str());
}

// --db FILE is the default source with that database file.
void use_database(const std::string& file)
{
    use_source_row(VizAru::default_source(), file);
}

// --source: the row whose scheme the argument has (the parser refused any other).
void use_source(const std::string& source)
{
    if (const auto chosen = VizAru::chosen_source(source)) use_source_row(*chosen->row, chosen->creation);
}

// A command that printed only part of its output has failed, whatever it did besides.
int with_output_checked(int status)
{
    report_notices();
    std::string reason;
    if (output_written(reason)) return status;
    const ExitStatus failed = report_failure(RESULT_FAIL, reason);
    return status != kSuccess ? status : failed;
}

int run(int argc, const char* const* argv)
{
    Invocation invocation;
    const Parsing parsing = parse_invocation(argc, argv, invocation);
    // A usage error may quote a stray argument, which may be a connection string.
    if (!parsing.run)
        return parsing.error.empty() ? kSuccess : report_failure(RESULT_INVALID_ARG, cf::text::mask_passwords(parsing.error));
    // The arguments of a process are anyone's to read in the process list; told once, first.
    if (invocation.source && cf::text::holds_password(*invocation.source)) std::fputs(kSourcePasswordWarning, stderr);
    if (invocation.trace_level) trace_set_level(*invocation.trace_level);
    // The level is 0 unless the user chose one; below 2 the failure lines are kept for reasons.
    const char* level = std::getenv("CF_TRACE_LEVEL");
    const bool chosen = invocation.trace_level || (level != nullptr && *level != '\0');
    if (!chosen) trace_set_level(0);
    if (!chosen || (invocation.trace_level ? *invocation.trace_level : std::strtoul(level, nullptr, 10)) < 2)
        capture_failure_reasons();
    if (invocation.db) use_database(*invocation.db);
    if (invocation.source) use_source(*invocation.source);
    const Command& command = invocation.command;
    // A command that only reads makes no database: a mistyped --db is an error, not a new file.
    if (only_reads(command.verb)) cf::platform::set_environment("CF_USERPROFILE_SQLITE_NO_CREATE", "1");

    // An import file may name the context to restore into, so it is read before the context
    // is chosen.
    std::optional<ImportFile> prepared;
    if (command.verb == Verb::import_file) {
        ImportFile file;
        std::string reason;
        if (const CFRESULT read = read_import_file(command.file, file, reason, import_limit(command)); CF_FAILED(read))
            return report_failure(read, reason);
        if (!invocation.context_given && file.context) invocation.context = *file.context;
        prepared = std::move(file);
    }
    if (const std::string warning = folded_apart_warning("context", invocation.context); !warning.empty())
        std::fprintf(stderr, "%s\n", warning.c_str());
    // The data source's own questions need no component.
    if (command.verb == Verb::contexts || command.verb == Verb::compact) {
        Host none;
        Session session(none, invocation.context, false);
        const ExitStatus status = run_command(session, command).status;
        report_notices();
        return status;
    }

    // The page opens a host of its own for each context it is asked about.
    if (command.verb == Verb::serve) return run_serve(invocation);

    Host host;
    std::string reason;
    if (const CFRESULT opened = host.open(reason); CF_FAILED(opened)) return report_failure(opened, reason);
    Session session(host, invocation.context, command.verb == Verb::shell);
    session.prepared_import = std::move(prepared);
    // The one-value commands touch one user: only a read of it need be loaded.
    session.on_touch = command.verb == Verb::read || command.verb == Verb::add || command.verb == Verb::set ||
                       command.verb == Verb::remove || command.verb == Verb::remove_key ||
                       command.verb == Verb::remove_user || command.verb == Verb::show ||
                       // A watch reads commits and users from a data-source instance of its own.
                       command.verb == Verb::watch;
    // An empty context name is a usage error; anything else that stops Initialize is a failure.
    const CFRESULT loaded = session.load(reason);
    // A registry line passed over, or a warning about the first connection, which the load made:
    // before the failure or the command's output.
    report_notices();
    if (CF_FAILED(loaded)) {
        const ExitStatus status = report_failure(loaded, reason);
        return status == kUsage ? kUsage : kFailure;
    }

    if (command.verb == Verb::shell) return run_shell(session, command);
    const Outcome outcome = run_command(session, command);
    if (outcome.status != kSuccess || !changes_context(command.verb)) return outcome.status;
    // Changing commands leave nothing behind in memory.
    if (const CFRESULT committed = host.commit(); CF_FAILED(committed)) {
        // A commit that may or may not be stored says so; any other failure of it is one.
        const ExitStatus status = report_failure(committed, "commit of context " + invocation.context);
        return status == kOutcomeUnknown ? kOutcomeUnknown : kFailure;
    }
    return kSuccess;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        // An interrupt or termination ends the run between documents of its output, never inside one.
        cf::platform::handle_stop_signals();
        const std::vector<std::string> arguments = cf::platform::utf8_arguments(argc, argv);
        std::vector<const char*> pointers;
        for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
        return with_output_checked(run(static_cast<int>(pointers.size()), pointers.data()));
    } catch (const std::bad_alloc&) {
        return report_failure(RESULT_OUT_OF_MEMORY, "upctl ran out of memory");
    } catch (const std::exception& error) {
        return report_failure(RESULT_FAIL, error.what());
    } catch (...) {
        return report_failure(RESULT_FAIL, "unexpected failure");
    }
}
