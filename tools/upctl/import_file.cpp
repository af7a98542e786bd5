#include "tools/upctl/import_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "platform/platform.h"
#include "tools/upctl/text.h"

namespace upctl {
namespace {

using Json = nlohmann::json;

// U+FDD0, which stands in for the escapes the parser does not take (SurrogateEscapes).
constexpr const char* kMarker = "\xEF\xB7\x90";
constexpr std::size_t kMarkerSize = 3;

std::string with_token_cut(std::string message, const std::string& token);

// A parsed string with SurrogateEscapes' stand-ins turned back into the file's units.
void with_surrogates(std::string& text)
{
    if (text.find(kMarker) == std::string::npos) return;
    std::u16string units;
    std::size_t start = 0;
    for (std::size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, start)) {
        units += utf16_from_utf8(std::string_view(text).substr(start, at - start));
        const std::size_t next = at + kMarkerSize;
        if (text.compare(next, kMarkerSize, kMarker) == 0) {
            units += u'\uFDD0';
            start = next + kMarkerSize;
        } else {
            units += static_cast<char16_t>(std::stoul(text.substr(next, 4), nullptr, 16));
            start = next + 4;
        }
    }
    units += utf16_from_utf8(std::string_view(text).substr(start));
    text = utf8_from_utf16(units);  // a high and a low surrogate side by side are one character
}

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
        with_surrogates(text);
        if (depth_ == 1 && member_ == Member::context) {
            if (holds_nul(text)) return fail("\"context\" holds a NUL character");
            if (!text.empty() && blank(text)) return fail("\"context\" holds only blanks");
            out_.context = std::move(text);
            return true;
        }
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
        with_surrogates(name);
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
            if (name.empty()) return fail("a user name is empty, which the component cannot keep");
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

    bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& error)
    {
        if (error_.empty()) error_ = with_token_cut(error.what(), token);
        parse_failed_ = true;
        return false;
    }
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

// The parser's message quotes the token it stopped at, which may be a whole number or string
// of the file: it keeps the token's first characters only.
std::string with_token_cut(std::string message, const std::string& token)
{
    const std::size_t at = token.size() > kEchoed ? message.rfind(token) : std::string::npos;
    if (at != std::string::npos) message.replace(at, token.size(), echoed(token));
    return message;
}

// The file's bytes for the parser, read a block at a time and ending after `limit` bytes, so
// that an endless input (/dev/zero, a pipe) is refused once it is too long rather than held.
class BoundedInput {
public:
    BoundedInput(std::FILE* in, std::uint64_t limit) : in_(in), limit_(limit) {}

    bool at_end()
    {
        if (at_ == got_) fill();
        return at_ == got_;
    }
    const char& current()
    {
        (void)at_end();
        return buffer_[at_];
    }
    void advance() { ++at_; }

    bool over_limit() const noexcept { return over_limit_; }
    // The errno of a failed read, 0 when none failed.
    int read_error() const noexcept { return read_error_; }
    // The first byte that is not JSON's white space; 0 while there is none (or it is 0).
    char first_byte() const noexcept { return first_byte_; }

private:
    void fill()
    {
        at_ = got_ = 0;
        if (done_) return;
        const std::uint64_t room = limit_ + 1 - taken_;  // one more than the limit tells it is past
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer_, room));
        errno = 0;
        const std::size_t got = std::fread(buffer_, 1, want, in_);
        taken_ += got;
        if (got < want) {
            done_ = true;
            if (std::ferror(in_) != 0) {
                read_error_ = errno != 0 ? errno : EIO;
                return;
            }
        }
        if (taken_ > limit_) {
            over_limit_ = done_ = true;
            return;
        }
        got_ = got;
        for (std::size_t i = 0; !first_seen_ && i < got_; ++i) {
            const char byte = buffer_[i];
            if (byte != ' ' && byte != '\t' && byte != '\r' && byte != '\n') first_seen_ = true, first_byte_ = byte;
        }
    }

    std::FILE* in_;
    std::uint64_t limit_;
    std::uint64_t taken_ = 0;
    char buffer_[1 << 16];
    std::size_t at_ = 0;
    std::size_t got_ = 0;
    bool done_ = false;
    bool over_limit_ = false;
    int read_error_ = 0;
    bool first_seen_ = false;
    char first_byte_ = 0;
};

// The JSON parser takes no lone surrogate escape (\uD800), which an export writes for a lone
// surrogate of a name or value. Between the file and the parser, each surrogate escape inside a
// string becomes U+FDD0 (a noncharacter) and the escape's four digits, and a U+FDD0 of the file
// (raw or escaped) becomes two of them; with_surrogates turns the parsed strings back. Nothing
// else changes, so that the parser's messages count the file's own lines and columns.
template <typename Input>
class SurrogateEscapes {
public:
    explicit SurrogateEscapes(Input& input) : input_(input) {}

    bool at_end()
    {
        fill();
        return at_ == ready_.size();
    }
    const char& current()
    {
        fill();
        return ready_[at_];
    }
    void advance() { ++at_; }

private:
    enum class State { outside, inside, raw1, raw2, escape, hex };

    void fill()
    {
        while (at_ == ready_.size()) {
            ready_.clear();
            at_ = 0;
            if (input_.at_end()) {
                ready_ = std::move(held_);  // an unfinished escape is the parser's to refuse
                held_.clear();
                state_ = State::outside;
                return;
            }
            const char byte = input_.current();
            input_.advance();
            take(byte);
        }
    }

    void pass_held()
    {
        ready_ += held_;
        held_.clear();
        state_ = State::inside;
    }

    void take(char byte)
    {
        const auto unsigned_byte = static_cast<unsigned char>(byte);
        switch (state_) {
        case State::outside:
            if (byte == '"') state_ = State::inside;
            ready_ += byte;
            return;
        case State::inside: break;
        case State::raw1:
            if (unsigned_byte == 0xB7) {
                held_ += byte;
                state_ = State::raw2;
                return;
            }
            pass_held();
            break;
        case State::raw2:
            if (unsigned_byte == 0x90) {
                held_.clear();
                ready_ += std::string(kMarker) + kMarker;
                state_ = State::inside;
                return;
            }
            pass_held();
            break;
        case State::escape:
            held_ += byte;
            if (byte == 'u') {
                state_ = State::hex;
                return;
            }
            pass_held();
            return;
        case State::hex:
            if (std::isxdigit(unsigned_byte) == 0) {
                pass_held();
                break;
            }
            held_ += byte;
            if (held_.size() < 6) return;
            {
                const unsigned long unit = std::stoul(held_.substr(2), nullptr, 16);
                if (unit >= 0xD800 && unit <= 0xDFFF) {
                    std::string digits = held_.substr(2);
                    for (char& digit : digits) digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
                    ready_ += kMarker + digits;
                    held_.clear();
                    state_ = State::inside;
                } else if (unit == 0xFDD0) {
                    ready_ += std::string(kMarker) + kMarker;
                    held_.clear();
                    state_ = State::inside;
                } else {
                    pass_held();
                }
            }
            return;
        }
        // inside a string, nothing held
        if (byte == '"') state_ = State::outside;
        if (byte == '\\' || unsigned_byte == 0xEF) {
            held_ += byte;
            state_ = byte == '\\' ? State::escape : State::raw1;
            return;
        }
        ready_ += byte;
    }

    Input& input_;
    State state_ = State::outside;
    std::string held_;
    std::string ready_;
    std::size_t at_ = 0;
};

// A text already in memory, read as BoundedInput reads a file.
class TextInput {
public:
    explicit TextInput(std::string_view text) : text_(text) {}
    bool at_end() const noexcept { return at_ == text_.size(); }
    const char& current() const noexcept { return text_[at_]; }
    void advance() noexcept { ++at_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// The parser's view of the file: an input iterator, equal to the default one at the end.
template <typename Input>
class BoundedIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    BoundedIterator() = default;
    explicit BoundedIterator(SurrogateEscapes<Input>& input) : input_(&input) {}

    reference operator*() const { return input_->current(); }
    BoundedIterator& operator++()
    {
        input_->advance();
        return *this;
    }
    bool operator==(const BoundedIterator& other) const { return at_end() == other.at_end(); }
    bool operator!=(const BoundedIterator& other) const { return !(*this == other); }

private:
    bool at_end() const { return input_ == nullptr || input_->at_end(); }
    SurrogateEscapes<Input>* input_ = nullptr;
};

// "1 GiB" for whole gibibytes, mebibytes, kibibytes, else the bytes.
std::string size_text(std::uint64_t bytes)
{
    static constexpr struct { std::uint64_t unit; const char* name; } kUnits[] = {
        {std::uint64_t{1} << 30, " GiB"}, {std::uint64_t{1} << 20, " MiB"}, {std::uint64_t{1} << 10, " KiB"}};
    for (const auto& unit : kUnits)
        if (bytes >= unit.unit && bytes % unit.unit == 0) return std::to_string(bytes / unit.unit) + unit.name;
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Every string of a parsed document, member names included, with the stand-ins turned back.
Json with_surrogates_throughout(Json parsed)
{
    if (parsed.is_string()) {
        with_surrogates(parsed.get_ref<std::string&>());
    } else if (parsed.is_array()) {
        for (Json& element : parsed) element = with_surrogates_throughout(std::move(element));
    } else if (parsed.is_object()) {
        Json object = Json::object();
        for (auto& [name, member] : parsed.items()) {
            std::string exact = name;
            with_surrogates(exact);
            object[exact] = with_surrogates_throughout(std::move(member));
        }
        return object;
    }
    return parsed;
}

}  // namespace

nlohmann::json parse_exact_json(std::string_view text)
{
    TextInput input(text);
    SurrogateEscapes<TextInput> escapes(input);
    using Iterator = BoundedIterator<TextInput>;
    Json parsed = Json::parse(Iterator(escapes), Iterator(), nullptr, false);
    if (parsed.is_discarded()) return parsed;
    return with_surrogates_throughout(std::move(parsed));
}

std::string quoted_name(const std::string& text)
{
    const std::string shown = echoed(text);
    if (shown.size() == text.size()) return json_string(text);
    const std::size_t cut = shown.rfind("... (");
    return json_string(shown.substr(0, cut)) + shown.substr(cut);
}

CFRESULT read_import_file(const std::string& path, ImportFile& out, std::string& reason, std::uint64_t limit)
{
    out = ImportFile{};
    const bool standard_input = path == "-";
    const std::string name = standard_input ? std::string("standard input") : path;
    errno = 0;
    // The name is UTF-8 on every system: on Windows it is opened by its wide form, as --db is.
    std::FILE* in = standard_input ? stdin : cf::platform::open_for_reading(path);
    if (in == nullptr) {
        reason = "cannot read " + name + ": " + std::strerror(errno != 0 ? errno : EIO);
        return RESULT_FAIL;
    }
    BoundedInput input(in, limit);
    SurrogateEscapes<BoundedInput> escapes(input);
    ExportReader reader(out);
    using Iterator = BoundedIterator<BoundedInput>;
    const bool parsed = Json::sax_parse(Iterator(escapes), Iterator(), &reader);
    if (!standard_input) std::fclose(in);
    if (input.read_error() != 0) {
        reason = "cannot read " + name + ": " + std::strerror(input.read_error());
        out = ImportFile{};
        return RESULT_FAIL;
    }
    // A document cut at the limit may still parse: what is past it is refused all the same.
    if (input.over_limit())
        reason = name + " is larger than " + size_text(limit) + ", the most that import reads (--max-size)";
    else if (parsed)
        return RESULT_OK;
    else if (reader.parse_failed() && input.first_byte() != '{')
        reason = name + ": not JSON; import reads the JSON form that export --json writes (" + reader.error() + ")";
    else
        reason = name + ": " + reader.error();
    out = ImportFile{};
    return RESULT_INVALID_ARG;
}

}  // namespace upctl
