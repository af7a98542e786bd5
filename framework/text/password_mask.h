// The one way a password leaves a connection string on its way into a message: the password
// fields are found where they stand and only their values are replaced, so that the rest of
// the text reads as written and nothing hints at the password's length or letters.
#ifndef CF_TEXT_PASSWORD_MASK_H
#define CF_TEXT_PASSWORD_MASK_H

#include <string>
#include <string_view>

namespace cf::text {

inline constexpr std::string_view password_mask = "********";

// `text` with the value of every password field replaced by password_mask, wherever in the text
// a connection string stands (a registration value, a message quoting one):
// - a URI's user information, "scheme://user:PASSWORD@host", up to the last '@' before the
//   first '/' after "://", since a password that is not percent-encoded may hold an '@';
// - a "keyword = value" pair (a URI's query parameters included) whose keyword names a
//   password: password, sslpassword, or any misspelling holding "pas" or "pw" other than
//   passfile (a path). A quoted value ('...', \' and \\ inside) is one value, quotes included; an unquoted
//   one ends at a blank, and inside a URI also at '&' or '#'.
// Empty values stay as they are.
std::string mask_passwords(std::string_view text);

// Whether the text gives a password itself: mask_passwords would change it.
bool holds_password(std::string_view text);

}  // namespace cf::text

#endif  // CF_TEXT_PASSWORD_MASK_H
