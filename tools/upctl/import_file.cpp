/*
 * Parses an export's JSON into an ImportFile and refuses input of the wrong form or with a
 * repeated name. read_import_file loads the whole input into a string and hands it to the JSON
 * library's SAX parser, which calls ExportReader's handlers in the file's order. key() appends the
 * user or key, start_array() opens its value list and string() fills it, so the handlers reach the
 * current place through back(). depth_ says which level is open, and a handler that returns false
 * ends the parse.
 */
#include "tools/upctl/import_file.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "tools/upctl/text.h"

namespace upctl {
namespace {

using Json = nlohmann::json;

bool holds_nul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// Spellings already met at one level, by folded name: a second spelling of one name is refused,
// since the component would keep only one of them.
class FoldedNames {
public:
    // Empty when `name` is new, else the error.
    std::string add(const std::string& name, const std::string& what, const std::string& where)
    {
        // emplace leaves an existing entry alone, so `at` then holds the spelling met first. `Bob`
        // followed by `bob` is one entry with two spellings and gets the second message; `bob`
        // twice gets the first.
        const auto [at, inserted] = seen_.emplace(folded_units(name), name);
        if (inserted) return {};
        if (at->second == name) return what + ' ' + quoted_name(name) + where + " appears twice";
        return what + "s " + quoted_name(at->second) + " and " + quoted_name(name) + where + " are one " + what +
               " (names are kept lower-cased): keep one of them";
    }
    // Called for each new user: two users may hold the same key name, one user may not.
    void clear() { seen_.clear(); }

private:
    std::unordered_map<std::u16string, std::string> seen_;
};

// Builds the profiles while the parser reads, in one pass and in the file's order: a parsed
// document of ordered objects would look every member up in a list (quadratic in the keys).
class ExportReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit ExportReader(ImportFile& out) : out_(out) {}
    const std::string& error() const noexcept { return error_; }

    // Scalars other than strings have no place in the form and pass only within a skipped member.
    // passed_over comes first because it also uses up skip_next_.
    bool null() { return passed_over(false) || misplaced(); }
    bool boolean(bool) { return passed_over(false) || misplaced(); }
    bool number_integer(number_integer_t) { return passed_over(false) || misplaced(); }
    bool number_unsigned(number_unsigned_t) { return passed_over(false) || misplaced(); }
    bool number_float(number_float_t, const string_t&) { return passed_over(false) || misplaced(); }
    bool binary(binary_t&) { return passed_over(false) || misplaced(); }

    bool string(string_t& text)
    {
        if (passed_over(false)) return true;
        if (depth_ == 1 && member_ == Member::context) {
            if (holds_nul(text)) return fail("\"context\" holds a NUL character");
            out_.context = std::move(text);
            return true;
        }
        // Depth 4 is entered only through start_array under a key, so both back() calls have an
        // element.
        if (depth_ == 4) {
            if (holds_nul(text)) return fail("a value of " + where_key() + " holds a NUL character");
            out_.users.back().keys.back().values.push_back(std::move(text));
            return true;
        }
        return misplaced();
    }

    bool start_object(std::size_t)
    {
        if (passed_over(true)) return true;
        // Objects open at three places: the top level (0 to 1), `users` (1 to 2) and one user (2
        // to 3). A key's value has to be an array, so an object at depth 3 or 4 is misplaced.
        switch (depth_) {
        case 0: break;
        case 1:
            if (member_ != Member::users) return misplaced();
            users_seen_ = true;
            break;
        case 2: break;
        default: return misplaced();
        }
        ++depth_;
        return true;
    }

    bool end_object()
    {
        if (skip_depth_ > 0) return --skip_depth_, true;
        if (depth_ == 1 && !users_seen_) return fail("\"users\" is missing or not an object");
        --depth_;
        return true;
    }

    bool start_array(std::size_t)
    {
        if (passed_over(true)) return true;
        // An empty array is accepted and leaves the key with no values.
        if (depth_ != 3) return misplaced();
        ++depth_;
        return true;
    }

    bool end_array()
    {
        if (skip_depth_ > 0) return --skip_depth_, true;
        --depth_;
        return true;
    }

    bool key(string_t& name)
    {
        if (skip_depth_ > 0) return true;
        switch (depth_) {
        case 1:
            member_ = name == "context" ? Member::context : name == "users" ? Member::users : Member::other;
            if (member_ != Member::other) {
                bool& seen = member_ == Member::context ? context_seen_ : users_member_seen_;
                if (seen) return fail(quoted_name(name) + " appears twice");
                seen = true;
            }
            skip_next_ = member_ == Member::other;  // members of its own are left to the file
            return true;
        case 2: {
            if (holds_nul(name)) return fail("user " + quoted_name(name) + " holds a NUL character");
            if (std::string error = users_.add(name, "user", {}); !error.empty()) return fail(error);
            out_.users.push_back(UserProfile{std::move(name), {}});
            keys_.clear();
            return true;
        }
        case 3: {
            const std::string of_user = " of user " + quoted_name(out_.users.back().user);
            if (holds_nul(name)) return fail("key " + quoted_name(name) + of_user + " holds a NUL character");
            if (std::string error = keys_.add(name, "key", of_user); !error.empty()) return fail(error);
            out_.users.back().keys.push_back(KeyValues{std::move(name), {}});
            return true;
        }
        default: return true;
        }
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        if (error_.empty()) error_ = error.what();
        parse_failed_ = true;
        return false;
    }
    // Tells broken JSON from well-formed JSON that a handler refused; read_import_file words its
    // message by it.
    bool parse_failed() const noexcept { return parse_failed_; }

private:
    enum class Member { context, users, other };

    // The value of a top-level member that import does not read is passed over whole; true
    // for an event inside it. `opens`: the event starts an object or array.
    bool passed_over(bool opens)
    {
        if (skip_depth_ > 0) {
            if (opens) ++skip_depth_;
            return true;
        }
        // Trace for `"note": {"a": [1]}`: key() sets skip_next_, the object sets skip_depth_ to 1,
        // the array raises it to 2, and the two end handlers bring it back to 0. A scalar just
        // clears skip_next_.
        if (!skip_next_) return false;
        skip_next_ = false;
        if (opens) skip_depth_ = 1;
        return true;
    }

    // A value where the form wants another: the message names the place.
    bool misplaced()
    {
        // Returns false on each path, so a handler can return it directly. At depth 1 member_ is
        // context or users, since the value of any other member was passed over before.
        switch (depth_) {
        case 0: return fail("the top level is not an object");
        case 1: return fail(member_ == Member::context ? "\"context\" is not a string" : "\"users\" is missing or not an object");
        case 2: return fail("user " + quoted_name(out_.users.back().user) + " is not an object of keys");
        case 3: return fail(where_key() + " is not an array of values");
        default: return fail(where_key() + " holds a value that is not a string");
        }
    }

    std::string where_key() const
    {
        return "key " + quoted_name(out_.users.back().keys.back().key) + " of user " + quoted_name(out_.users.back().user);
    }

    bool fail(std::string error)
    {
        if (error_.empty()) error_ = std::move(error);
        return false;
    }

    ImportFile& out_;
    std::string error_;
    // Open levels of the form: 0 outside, 1 the top-level object, 2 `users`, 3 one user, 4 the
    // values of one key. Skipped values are not counted.
    int depth_ = 0;
    Member member_ = Member::other;
    bool users_seen_ = false;
    bool skip_next_ = false;
    int skip_depth_ = 0;
    bool parse_failed_ = false;
    bool context_seen_ = false;
    bool users_member_seen_ = false;
    FoldedNames users_;
    FoldedNames keys_;
};

bool read_all(std::FILE* in, std::string& text)
{
    char buffer[1 << 16];
    for (;;) {
        // A short count means end of input or an error, and ferror tells which. An input of
        // exactly 65536 bytes takes a second fread, which returns 0.
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, in);
        text.append(buffer, got);
        if (got < sizeof buffer) return std::ferror(in) == 0;
    }
}

}  // namespace

std::string quoted_name(const std::string& text)
{
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

CFRESULT read_import_file(const std::string& path, ImportFile& out, std::string& reason)
{
    out = ImportFile{};
    const bool standard_input = path == "-";
    const std::string name = standard_input ? std::string("standard input") : path;
    std::string text;
    // Cleared so that an older failure is not reported as this one, and saved before fclose, which
    // may change it. EIO stands in if a failed read left it at 0.
    errno = 0;
    std::FILE* in = standard_input ? stdin : std::fopen(path.c_str(), "rb");
    bool read = in != nullptr && read_all(in, text);
    const int error = errno;
    if (in != nullptr && !standard_input) std::fclose(in);
    if (!read) {
        reason = "cannot read " + name + ": " + std::strerror(error != 0 ? error : EIO);
        return RESULT_FAIL;
    }

    ExportReader reader(out);
    if (Json::sax_parse(text, &reader)) return RESULT_OK;
    // Input that fails to parse and does not begin with `{` gets the hint about export --json; a
    // broken object gets only the parser's message. The npos test comes first because blank input
    // has no character at `first`.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (reader.parse_failed() && (first == std::string::npos || text[first] != '{'))
        reason = name + ": not JSON; import reads the JSON form that export --json writes (" + reader.error() + ")";
    else
        reason = name + ": " + reader.error();
    // Drops the users read before the error, so the caller gets no partial import.
    out = ImportFile{};
    return RESULT_INVALID_ARG;
}

}  // namespace upctl
