#pragma once

// Who owns the other end of a loopback TCP connection. The site proxy listens on 127.0.0.1, where
// every local user can connect; it serves only the program's own user, so for each connection it
// accepts, before reading from it, it asks the kernel which user owns the socket that connected.
//
// Two sources, tried in this order:
//   - the kernel's socket diagnostics: one NETLINK_SOCK_DIAG query (inet_diag_req_v2) for the
//     TCP socket of an exact address and port pair, answered with its owner's uid in tens of
//     microseconds;
//   - where netlink cannot answer, the tables /proc/net/tcp and /proc/net/tcp6, read line by line
//     (each line at most `socket_table_line_limit` bytes, fields checked digit by digit) until the
//     socket's line.
// Both see the sockets of the caller's network namespace, with uids as the caller's user
// namespace sees them. A socket that no program holds any more (closed, in its last states or in
// TIME_WAIT, where it reads as uid 0) or that only listens has no owner:
// `OwnerLookupFault::NoOwner`.
//
// No shared state: any thread. Each netlink query opens and closes its own socket.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zarvo::shell::gtk {

// One end of a TCP connection.
struct TcpEndpoint {
    sa_family_t family = AF_INET;           // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> address{}; // network byte order; AF_INET uses the first 4
    std::uint16_t port = 0;                 // host byte order

    bool operator==(TcpEndpoint const&) const = default;
};

// A TCP socket by its two ends, as the kernel lists it: its own end first.
struct TcpSocketEnds {
    TcpEndpoint local;
    TcpEndpoint remote;
};

enum class OwnerLookupFault {
    NotFound,    // no socket with these ends
    NoOwner,     // the socket is no program's any more (closed) or is not a connection
    Unavailable, // the kernel could not be asked, or answered something unreadable
};

struct OwnerLookupError {
    OwnerLookupFault fault;
    std::string text; // "shell: socket owner: <reason>"
};

using OwnerLookup = std::expected<uid_t, OwnerLookupError>;

// Lines of the /proc tables are about 150 bytes; a longer one is skipped unread.
inline constexpr std::size_t socket_table_line_limit = 512;

// The owner of the socket that connected to `accepted`, a connected TCP socket of ours: the
// socket whose own end is our remote end and whose remote end is ours. Netlink first, then the
// /proc tables (for an IPv4 pair also tcp6, where a dual-stack socket lists it IPv4-mapped).
OwnerLookup peer_owner(int accepted);

// True only when the owner of the socket that connected to `accepted` is our effective uid.
bool peer_is_own_user(int accepted);

// The owner of `socket` from the kernel's socket diagnostics alone.
OwnerLookup tcp_socket_owner_by_diagnostics(TcpSocketEnds const& socket);

// The owner of `socket` from one table in the format of /proc/net/tcp (IPv4 ends) or
// /proc/net/tcp6 (IPv6 ends), whichever `table` is.
OwnerLookup tcp_socket_owner_by_table(TcpSocketEnds const& socket,
                                      std::filesystem::path const& table);

// The same ends with each IPv4 address as an IPv4-mapped IPv6 one (::ffff:a.b.c.d).
TcpSocketEnds ipv4_mapped(TcpSocketEnds const& socket);

} // namespace zarvo::shell::gtk
