#include "tools/upctl/commands.h"

#include <cstdio>

#include "tools/upctl/context_source.h"
#include "tools/upctl/import_file.h"
#include "tools/upctl/not_found.h"
#include "tools/upctl/output.h"

namespace upctl {
namespace {

std::string quoted(const std::string& name)
{
    return '"' + name + '"';
}

// The detail of a failed profile operation: what was missing, or which name was refused.
std::string failure_detail(Host& host, CFRESULT result, const Command& command)
{
    const bool keyed = command.verb != Verb::remove_user && command.verb != Verb::show;
    if (result == RESULT_NOT_FOUND) {
        std::optional<std::string> key, value;
        if (keyed) key = command.key;
        if (command.verb == Verb::remove && command.values.size() == 1) value = command.values.front();
        return missing_part(host, command.user, key, value);
    }
    if (result == RESULT_INVALID_ARG && command.user.empty()) return "the user name is empty";
    if (result == RESULT_INVALID_ARG && keyed && command.key.empty()) return "the key is empty";
    return keyed ? "key " + command.key + " of user " + command.user : "user " + command.user;
}

// Each key replaces the context's key of that name; users and keys that the interface cannot
// make (no value to make them with) are reported and left out.
Outcome import_profiles(Host& host, const Command& command, const std::string& where)
{
    Outcome outcome;
    ContextProfiles profiles;
    std::string reason;
    if (const CFRESULT read = read_import_file(command.file, profiles, reason); CF_FAILED(read))
        return {report_failure(read, reason + where), false};
    for (const UserProfile& user : profiles) {
        if (user.keys.empty())
            std::fprintf(stderr, "skipped user %s: it has no keys\n", quoted(user.user).c_str());
        for (const KeyValues& key : user.keys) {
            if (key.values.empty()) {
                std::fprintf(stderr, "skipped key %s of user %s: it has no values\n", quoted(key.key).c_str(),
                             quoted(user.user).c_str());
                continue;
            }
            CFRESULT result = host.update(user.user, key.key, key.values, ValueForm::array);
            if (result == RESULT_NOT_FOUND) result = host.add(user.user, key.key, key.values, ValueForm::array);
            if (CF_FAILED(result)) {
                outcome.status = report_failure(
                    result, "import of key " + quoted(key.key) + " of user " + quoted(user.user) + where);
                return outcome;
            }
            outcome.changed = true;
        }
    }
    return outcome;
}

Outcome export_profiles(const std::string& context, const Command& command, const std::string& where)
{
    ContextProfiles profiles;
    std::string reason;
    if (const CFRESULT loaded = load_context(context, profiles, reason); CF_FAILED(loaded))
        return {report_failure(loaded, reason + where), false};
    if (command.json) print_context_json(context, profiles);
    else print_context(profiles);
    return {};
}

// The profile operations: the result of one call to the component.
CFRESULT call_component(Host& host, const Command& command)
{
    switch (command.verb) {
    case Verb::read: {
        std::vector<std::string> values;
        CF_RETURN_IF_FAILED(host.read(command.user, command.key, values));
        print_values(values);
        return RESULT_OK;
    }
    case Verb::show: {
        Profile profile;
        CF_RETURN_IF_FAILED(host.read_all(command.user, profile));
        if (command.json) print_profile_json(command.user, profile);
        else print_profile(profile);
        return RESULT_OK;
    }
    case Verb::add: return host.add(command.user, command.key, command.values);
    case Verb::set: return host.update(command.user, command.key, command.values);
    case Verb::remove: return host.remove(command.user, command.key, command.values);
    case Verb::remove_key: return host.remove_key(command.user, command.key);
    case Verb::remove_user: return host.remove_user(command.user);
    default: return RESULT_INVALID_ARG;
    }
}

}  // namespace

Outcome run_command(Host& host, const std::string& context, const Command& command, const std::string& where)
{
    switch (command.verb) {
    case Verb::import_file: return import_profiles(host, command, where);
    case Verb::export_context: return export_profiles(context, command, where);
    case Verb::commit: {
        const CFRESULT committed = host.commit();
        if (CF_FAILED(committed)) return {report_failure(committed, "commit of context " + context + where), false};
        return {};
    }
    default: break;
    }
    const CFRESULT result = call_component(host, command);
    if (CF_FAILED(result)) return {report_failure(result, failure_detail(host, result, command) + where), false};
    return {kSuccess, changes_context(command.verb)};
}

}  // namespace upctl
