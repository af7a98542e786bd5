/*
 * Parses the creation string once, in the constructor, and keeps either a label fit for messages
 * or libpq's masked reason for rejecting it. A rejected string does not throw: it shows in
 * malformed() and in a fixed label. Messages that come later pass through masked(), which leaves
 * finding the passwords to the shared text helper.
 */
#include "plugins/postgres/connection_string.h"

#include <libpq-fe.h>

#include <cstring>
#include <iterator>
#include <memory>

#include "framework/text/password_mask.h"

namespace postgres_source {
namespace {

struct OptionsDeleter {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

}  // namespace

std::string mask_quoted(const std::string& message)
{
    std::string out;
    bool quoted = false;
    for (const char c : message) {
        if (c == '"') {
            if (!quoted) out += '"';
            else out += std::string(kMask) + '"';
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    // A quote still open at the end masks all that follows it: near "ab becomes near "********,
    // with no closing quote.
    if (quoted) out += kMask;
    return out;
}

ConnectionString::ConnectionString(std::string text) : text_(std::move(text))
{
    char* error = nullptr;
    const Options options(PQconninfoParse(text_.c_str(), &error));
    if (!options) {
        // libpq leaves the error null when it ran out of memory.
        malformed_ = error != nullptr ? mask_quoted(error) : "the connection string cannot be parsed";
        // libpq allocated this text, so it is released here, after mask_quoted has copied from it;
        // null is accepted.
        PQfreemem(error);
        while (!malformed_.empty() && (malformed_.back() == '\n' || malformed_.back() == ' ')) malformed_.pop_back();
        label_ = "(malformed connection string)";
        return;
    }
    constexpr const char* kShown[] = {"host", "hostaddr", "port", "dbname", "user"};
    std::string shown[std::size(kShown)];
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        // Parsing fills in no defaults: an option the string leaves out has a null value.
        if (option->val == nullptr || *option->val == '\0') continue;
        // libpq marks the options it keeps secret (password, sslpassword); the label has none.
        if (option->dispchar != nullptr && std::strchr(option->dispchar, '*') != nullptr) continue;
        for (std::size_t i = 0; i < std::size(kShown); ++i)
            if (std::strcmp(option->keyword, kShown[i]) == 0) shown[i] = option->val;
    }
    // In the order a reader looks for them: where the server is, then what is asked of it.
    for (std::size_t i = 0; i < std::size(kShown); ++i) {
        if (shown[i].empty()) continue;
        if (!label_.empty()) label_ += ' ';
        label_ += std::string(kShown[i]) + '=' + shown[i];
    }
    // Reached by a string such as connect_timeout=5, which parses but gives none of the five shown
    // options.
    if (label_.empty()) label_ = "(libpq defaults)";
}

std::string ConnectionString::masked(const std::string& message) const
{
    return cf::text::mask_passwords(message);
}

}  // namespace postgres_source
