#include "tools/upctl/import_file.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace upctl {
namespace {

using Json = nlohmann::ordered_json;

// Throws with the place that is not of the export's form.
struct ShapeError {
    std::string where;
};

void expect(bool ok, const std::string& where)
{
    if (!ok) throw ShapeError{where};
}

ContextProfiles profiles_of(const Json& file)
{
    expect(file.is_object(), "the top level is not an object");
    if (const auto context = file.find("context"); context != file.end())
        expect(context->is_string(), "\"context\" is not a string");
    const auto users = file.find("users");
    expect(users != file.end() && users->is_object(), "\"users\" is missing or not an object");

    ContextProfiles out;
    for (const auto& [user, keys] : users->items()) {
        expect(keys.is_object(), "user \"" + user + "\" is not an object of keys");
        UserProfile profile{user, {}};
        for (const auto& [key, values] : keys.items()) {
            const std::string where = "key \"" + key + "\" of user \"" + user + "\"";
            expect(values.is_array(), where + " is not an array of values");
            KeyValues entry{key, {}};
            for (const Json& value : values) {
                expect(value.is_string(), where + " holds a value that is not a string");
                entry.values.push_back(value.get<std::string>());
            }
            profile.keys.push_back(std::move(entry));
        }
        out.push_back(std::move(profile));
    }
    return out;
}

}  // namespace

CFRESULT read_import_file(const std::string& path, ContextProfiles& out, std::string& reason)
{
    std::error_code ignored;
    std::ifstream in(path, std::ios::binary);
    if (!std::filesystem::is_regular_file(path, ignored) || !in) {
        reason = "cannot read " + path;
        return RESULT_FAIL;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        reason = "cannot read " + path;
        return RESULT_FAIL;
    }
    try {
        out = profiles_of(Json::parse(text));
        return RESULT_OK;
    } catch (const Json::exception& error) {
        reason = path + ": " + error.what();
    } catch (const ShapeError& error) {
        reason = path + ": " + error.where;
    }
    return RESULT_INVALID_ARG;
}

}  // namespace upctl
