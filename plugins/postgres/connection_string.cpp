/*
 * Parses a connection string once, at construction, into a label fit for display and the list of
 * its secrets. A string that libpq cannot parse leaves a masked reason in malformed_ instead,
 * which the connection attempt reports later. masked() then strips the gathered secrets, and the
 * environment's password, from texts on their way to a message.
 */
#include "plugins/postgres/connection_string.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace postgres_source {
namespace {

struct OptionsDeleter {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

void replace_all(std::string& text, const std::string& secret)
{
    // An empty text is found at every position, so the loop would insert masks for ever.
    if (secret.empty()) return;
    // The search resumes behind the mask just written; otherwise a secret of "*" would be found
    // again inside it without end.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::strlen(kMask)))
        text.replace(at, secret.size(), kMask);
}

}  // namespace

std::string mask_quoted(const std::string& message)
{
    std::string out;
    bool quoted = false;
    for (const char c : message) {
        if (c == '"') {
            // The closing quote brings the mask with it, so bad "abc" here becomes bad "********"
            // here, whatever the length of the quoted part.
            if (!quoted) out += '"';
            else out += std::string(kMask) + '"';
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    // A quote that was never closed has its tail dropped as well, with the mask in its place.
    if (quoted) out += kMask;
    return out;
}

ConnectionString::ConnectionString(std::string text) : text_(std::move(text))
{
    char* error = nullptr;
    const Options options(PQconninfoParse(text_.c_str(), &error));
    if (!options) {
        malformed_ = error != nullptr ? mask_quoted(error) : "the connection string cannot be parsed";
        PQfreemem(error);
        while (!malformed_.empty() && (malformed_.back() == '\n' || malformed_.back() == ' ')) malformed_.pop_back();
        label_ = "(malformed connection string)";
        return;
    }
    constexpr const char* kShown[] = {"host", "hostaddr", "port", "dbname", "user"};
    std::string shown[std::size(kShown)];
    // The array lists every option libpq knows, ending at a null keyword; those the string does
    // not set have no value.
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr || *option->val == '\0') continue;
        // libpq marks password fields with a "*" in dispchar, so secrets are recognised without a
        // list of their names.
        const bool secret = option->dispchar != nullptr && std::strchr(option->dispchar, '*') != nullptr;
        if (secret) {
            secrets_.emplace_back(option->val);
            continue;
        }
        for (std::size_t i = 0; i < std::size(kShown); ++i)
            if (std::strcmp(option->keyword, kShown[i]) == 0) shown[i] = option->val;
    }
    // In the order a reader looks for them: where the server is, then what is asked of it.
    for (std::size_t i = 0; i < std::size(kShown); ++i) {
        if (shown[i].empty()) continue;
        if (!label_.empty()) label_ += ' ';
        label_ += std::string(kShown[i]) + '=' + shown[i];
    }
    if (label_.empty()) label_ = "(libpq defaults)";
    // A user or database name that happens to equal the password would show it.
    label_ = masked(label_);
}

std::string ConnectionString::masked(std::string message) const
{
    std::vector<std::string> secrets = secrets_;
    // Read at each call, so a change of the variable after construction is still covered.
    if (const char* environment = std::getenv("PGPASSWORD")) secrets.emplace_back(environment);
    // The longest first, so that a secret inside another does not leave the rest of it readable.
    std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) replace_all(message, secret);
    return message;
}

}  // namespace postgres_source
