#include "tools/upctl/output.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace upctl {
namespace {

// The first write error's reason; errno is taken at once, before anything else can change it.
std::string g_output_error;

void note_output_error()
{
    if (g_output_error.empty()) g_output_error = std::strerror(errno != 0 ? errno : EIO);
}

// Keeps the order of the component's map objects, so that text and JSON list alike.
using Json = nlohmann::ordered_json;

void print_line(const std::string& indent, const std::string& text)
{
    write_output(indent + text + '\n');
}

void print_profile_indented(const Profile& profile, const std::string& indent)
{
    for (const KeyValues& key : profile) {
        print_line(indent, key.key);
        for (const std::string& value : key.values) print_line(indent + "  ", value);
    }
}

Json keys_json(const Profile& profile)
{
    Json keys = Json::object();
    for (const KeyValues& key : profile) keys[key.key] = key.values;
    return keys;
}

void print_json(const Json& json)
{
    // Text comes from the core library's UTF-8, which is always valid; replace guards the rest.
    print_line({}, json.dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

void write_output(std::string_view text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) note_output_error();
}

bool output_written(std::string& reason)
{
    errno = 0;
    if (std::fflush(stdout) != 0) note_output_error();
    if (std::ferror(stdout) != 0) note_output_error();
    if (g_output_error.empty()) return true;
    reason = "standard output could not be written: " + g_output_error;
    return false;
}

void print_values(const std::vector<std::string>& values)
{
    for (const std::string& value : values) print_line({}, value);
}

void print_profile(const Profile& profile)
{
    print_profile_indented(profile, {});
}

void print_profile_json(const std::string& user, const Profile& profile)
{
    print_json(Json{{"user", user}, {"keys", keys_json(profile)}});
}

void print_context(const ContextProfiles& users)
{
    for (const UserProfile& user : users) {
        print_line({}, user.user);
        print_profile_indented(user.keys, "  ");
    }
}

void print_context_json(const std::string& context, const ContextProfiles& users)
{
    Json all = Json::object();
    for (const UserProfile& user : users) all[user.user] = keys_json(user.keys);
    print_json(Json{{"context", context}, {"users", all}});
}

}  // namespace upctl
