/*
 * Decides whether the traffic of a finished libpq connection leaves this machine in cleartext and,
 * if so, traces one warning. note_transport asks libpq for the encryption state, the host and the
 * address and hands both texts to stays_on_machine. There a numeric address decides alone; without
 * one the host is tried as a socket path, a loopback literal and the name localhost. Literals are
 * parsed here into numbers, so that different spellings of one address compare equal and nothing
 * has to be resolved. Text that does not parse is no loopback, which leans towards warning.
 */
#include "plugins/postgres/transport.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "plugins/common/source_trace.h"

namespace postgres_source {
namespace {

constexpr std::uint32_t kWarning = 2;
constexpr const char* kWarningText =
    "warning: the connection to the server is not encrypted (host %1, port %2): others on the network can "
    "read and change what is sent; give the connection string sslmode=verify-full and sslrootcert=<the "
    "server's CA certificate>";
// Rewording one text without the other stops the build, instead of leaving searches for the
// published prefix without a match.
static_assert(std::string_view(kWarningText).starts_with(kUnencryptedWarning));

// Said at most once per process: the plug-in module is loaded once and never unloaded.
std::atomic<bool> said{false};

bool digits_only(std::string_view text) noexcept
{
    // The loop alone would accept an empty part, such as the one between the dots of 127..0.1.
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The four parts of a dotted IPv4 literal, or nothing.
std::optional<std::array<unsigned, 4>> ipv4(std::string_view text) noexcept
{
    std::array<unsigned, 4> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // Three digits at most keep the value below 1000, so the sum cannot overflow before the
        // check against 255.
        if (!digits_only(part) || part.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (const char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
        parts[i] = value;
        // Running out of dots must coincide with the fourth part: 127.0.0 has none left at i = 2,
        // and 127.0.0.1. still has one at i = 3, so both fail.
        if ((dot == std::string_view::npos) != (i + 1 == parts.size())) return std::nullopt;
        if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
    }
    return parts;
}

int hex_digit(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The eight 16-bit groups of an IPv6 literal (with "::" and a trailing IPv4 part), or nothing.
std::optional<std::array<std::uint16_t, 8>> ipv6(std::string_view text) noexcept
{
    // Groups before the "::" go to head, those after it to tail, because the number of zeros
    // between them is known only at the end.
    std::array<std::uint16_t, 8> head{}, tail{};
    std::size_t heads = 0, tails = 0;
    bool gap = false;
    if (text.substr(0, 2) == "::") {
        gap = true;
        text.remove_prefix(2);
    }
    while (!text.empty()) {
        std::array<std::uint16_t, 8>& groups = gap ? tail : head;
        std::size_t& count = gap ? tails : heads;
        const std::size_t colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        if (group.find('.') != std::string_view::npos) {
            // The last 32 bits written as IPv4.
            const auto v4 = ipv4(group);
            if (!v4 || colon != std::string_view::npos || heads + tails + 2 > 8) return std::nullopt;
            groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            break;
        }
        // Four hex digits fit 16 bits, and stopping at eight groups keeps the writes below inside
        // the arrays.
        if (group.empty() || group.size() > 4 || heads + tails == 8) return std::nullopt;
        unsigned value = 0;
        for (const char c : group) {
            const int digit = hex_digit(c);
            if (digit < 0) return std::nullopt;
            value = value << 4 | static_cast<unsigned>(digit);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
        // One colon is already consumed, so another one here makes the "::". A second gap is
        // refused, as the zeros could not be shared out between two.
        if (!text.empty() && text.front() == ':') {
            if (gap) return std::nullopt;
            gap = true;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return std::nullopt;  // a trailing single colon
        }
    }
    // A gap must stand for at least one group; without a gap all eight must be written out.
    if (gap ? heads + tails >= 8 : heads != 8) return std::nullopt;
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < heads; ++i) groups[i] = head[i];
    for (std::size_t i = 0; i < tails; ++i) groups[8 - tails + i] = tail[i];
    return groups;
}

bool loopback_address(std::string_view text) noexcept
{
    // Brackets and a zone are cut off first, so [::1] and ::1%lo both parse as ::1.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    if (const auto v4 = ipv4(text)) return (*v4)[0] == 127;
    const auto v6 = ipv6(text);
    if (!v6) return false;
    const auto& g = *v6;
    const bool zeros_to_5 = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
    if (zeros_to_5 && g[5] == 0 && g[6] == 0 && g[7] == 1) return true;  // ::1
    return zeros_to_5 && g[5] == 0xFFFF && (g[6] >> 8) == 127;           // IPv4-mapped 127.x.x.x
}

bool localhost_name(std::string_view name) noexcept
{
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    constexpr std::string_view kName = "localhost";
    if (name.size() != kName.size()) return false;
    for (std::size_t i = 0; i < kName.size(); ++i) {
        // Folds ASCII letters by hand, so the result does not depend on the locale.
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != kName[i]) return false;
    }
    return true;
}

// libpq's own test for a Unix-domain socket: an absolute path (on Windows with a drive letter
// too), or an abstract socket's name.
bool socket_path(std::string_view host) noexcept
{
    if (host.empty()) return false;
    if (host.front() == '/' || host.front() == '@') return true;
    const bool drive = host.size() >= 3 && ((host[0] >= 'A' && host[0] <= 'Z') || (host[0] >= 'a' && host[0] <= 'z')) &&
                       host[1] == ':' && (host[2] == '\\' || host[2] == '/');
    return drive || host.front() == '\\';
}

}  // namespace

bool stays_on_machine(std::string_view host, std::string_view address) noexcept
{
    if (!address.empty()) return loopback_address(address);
    return socket_path(host) || loopback_address(host) || localhost_name(host);
}

void note_transport(PGconn* connection) noexcept
{
    // Only a shortcut, for which a relaxed read is enough: the exchange below decides who writes.
    if (connection == nullptr || said.load(std::memory_order_relaxed)) return;
    if (PQsslInUse(connection) != 0 || PQgssEncInUse(connection) != 0) return;
    const char* host = PQhost(connection);
    const char* address = PQhostaddr(connection);
    if (stays_on_machine(host != nullptr ? host : "", address != nullptr ? address : "")) return;
    const cf::trace::Engine& engine = profile_source::trace::engine();
    // The level is asked first, so a warning that would not be written does not use up the single
    // chance. Of several threads that get here, the exchange lets one through.
    if (!engine.enabled(kWarning) || said.exchange(true)) return;
    const char* port = PQport(connection);
    cf::trace::Params<2> params;
    params.add_text(host);
    params.add_text(port);
    params.write(engine, kWarning, kWarningText);
}

}  // namespace postgres_source
