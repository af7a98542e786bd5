#include "framework/text/password_mask.h"

#include <algorithm>

namespace cf::text {
namespace {

bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A keyword's characters; '%' so that a percent-encoded query keyword is read whole.
bool is_keyword_char(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '%';
}

int hex_digit(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lower-cased, percent-escapes decoded: how a keyword is told, however it is spelt.
std::string plain_keyword(std::string_view keyword)
{
    std::string plain;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        char c = keyword[i];
        if (c == '%' && i + 2 < keyword.size()) {
            const int high = hex_digit(keyword[i + 1]);
            const int low = hex_digit(keyword[i + 2]);
            if (high >= 0 && low >= 0) {
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
        }
        plain += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return plain;
}

// A misspelt password keyword still holds the password its writer meant to give.
bool names_password(std::string_view keyword)
{
    const std::string plain = plain_keyword(keyword);
    return (plain.find("pas") != std::string::npos || plain.find("pw") != std::string::npos) && plain != "passfile";
}

// The end of the value that starts at `at`.
std::size_t value_end(std::string_view text, std::size_t at, bool in_uri) noexcept
{
    if (in_uri) {
        while (at < text.size() && !is_blank(text[at]) && text[at] != '&' && text[at] != '#') ++at;
        return at;
    }
    if (at < text.size() && text[at] == '\'') {
        // An unterminated quote runs to the end, as the connection string reads it.
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            else if (text[at] == '\'') return at + 1;
        }
        return at;
    }
    while (at < text.size() && !is_blank(text[at])) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        ++at;
    }
    return at;
}

// At "://": copies it and the user information, its password masked; returns where to go on.
std::size_t copy_user_information(std::string_view text, std::size_t at, std::string& out)
{
    out += "://";
    const std::size_t start = at + 3;
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::size_t last_at = text.substr(start, end - start).rfind('@');
    if (last_at == std::string_view::npos) return start;
    const std::size_t designator = start + last_at;
    const std::size_t colon = text.find(':', start);
    if (colon >= designator || colon + 1 == designator) return start;
    out.append(text.substr(start, colon + 1 - start));
    out += password_mask;
    out += '@';
    return designator + 1;
}

}  // namespace

std::string mask_passwords(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool in_uri = false;  // since "://" and no blank after it
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (text.compare(i, 3, "://") == 0) {
            in_uri = true;
            i = copy_user_information(text, i, out);
            continue;
        }
        if (is_blank(c)) in_uri = false;
        if (!is_keyword_char(c) || (i > 0 && is_keyword_char(text[i - 1]))) {
            out += c;
            ++i;
            continue;
        }
        std::size_t word_end = i;
        while (word_end < text.size() && is_keyword_char(text[word_end])) ++word_end;
        const std::string_view keyword = text.substr(i, word_end - i);
        std::size_t equals = word_end;
        while (!in_uri && equals < text.size() && is_blank(text[equals]) && text[equals] != '\n') ++equals;
        if (equals >= text.size() || text[equals] != '=' || !names_password(keyword)) {
            out += keyword;  // what follows is read on, since a value may itself be a URI
            i = word_end;
            continue;
        }
        std::size_t value = equals + 1;
        while (!in_uri && value < text.size() && is_blank(text[value]) && text[value] != '\n') ++value;
        const std::size_t end = value_end(text, value, in_uri);
        out.append(text.substr(i, value - i));
        if (end > value) out += password_mask;
        i = end;
    }
    return out;
}

bool holds_password(std::string_view text)
{
    return mask_passwords(text) != text;
}

}  // namespace cf::text
