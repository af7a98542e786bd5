// The creation string of a source: a libpq connection string (keyword = value pairs) or a
// postgresql:// URI. It is kept only to connect; what reaches a message is the label, which
// names the server and database but no secret, and libpq's texts pass through masked().
#ifndef USERPROFILE_POSTGRES_CONNECTION_STRING_H
#define USERPROFILE_POSTGRES_CONNECTION_STRING_H

#include <string>

namespace postgres_source {

class ConnectionString {
public:
    // Never throws for a malformed string: that is reported by the first connection attempt.
    explicit ConnectionString(std::string text);

    const std::string& text() const noexcept { return text_; }
    // "host=... port=... dbname=... user=...", as far as the string gives them; never a password.
    const std::string& label() const noexcept { return label_; }
    // Empty when libpq can parse the string; otherwise libpq's reason, quoted parts masked.
    const std::string& malformed() const noexcept { return malformed_; }
    // `message` with the value of every password field of a connection string it quotes
    // replaced by ********; the password's letters elsewhere are left alone, since looking for
    // them would garble other words and show where they stand.
    std::string masked(const std::string& message) const;

private:
    std::string text_;
    std::string label_;
    std::string malformed_;
};

inline constexpr const char* kMask = "********";

// Every stretch between double quotes replaced by the mask: libpq quotes the piece of a string
// it cannot parse, and that piece may be a password.
std::string mask_quoted(const std::string& message);

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_CONNECTION_STRING_H
