#include "tools/upctl/output.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace upctl {
namespace {

// Keeps the order of the component's map objects, so that text and JSON list alike.
using Json = nlohmann::ordered_json;

void print_line(const std::string& indent, const std::string& text)
{
    std::fputs((indent + text + '\n').c_str(), stdout);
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
