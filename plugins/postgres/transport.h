// Whether a connection's traffic can be read on the way: it is when it leaves this machine
// unencrypted. libpq's default (sslmode=prefer) falls back to cleartext without a word, so the
// first such connection of a process is said at trace level 2 (upctl shows it on standard error).
#ifndef USERPROFILE_POSTGRES_TRANSPORT_H
#define USERPROFILE_POSTGRES_TRANSPORT_H

#include <libpq-fe.h>

#include <string_view>

namespace postgres_source {

// Whether a connection to `host` (libpq's PQhost: a name, an address literal or the folder of a
// Unix-domain socket) at `address` (PQhostaddr: the numeric address connected to, empty for a
// socket) stays on this machine: a Unix-domain socket, or a loopback address (127.0.0.0/8, ::1,
// ::ffff:127.x.x.x); without an address, a loopback literal or the name localhost. The address,
// when there is one, decides: a name may resolve anywhere.
bool stays_on_machine(std::string_view host, std::string_view address) noexcept;

// For a connection just made: writes the level-2 warning when it is neither encrypted (TLS or
// GSSAPI) nor on this machine, once per process (the first time the level lets it be written).
void note_transport(PGconn* connection) noexcept;

// The warning's text before its host and port, the words upctl and the tests look for.
inline constexpr const char* kUnencryptedWarning = "warning: the connection to the server is not encrypted";

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_TRANSPORT_H
