#pragma once

// The one piece of HTTP the game site's proxy reads itself: the head of a CONNECT request
// ("CONNECT <host>:<port> HTTP/1.1", header lines, an empty line). Everything after it is TLS and
// libsoup's. Pure functions: any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zarvo::shell::gtk {

// Longest CONNECT head accepted, header lines included.
inline constexpr std::size_t connect_head_limit = 8192;

struct ConnectTarget {
    std::string host; // a host name in lower case, a dotted IPv4 address, or "[<IPv6>]"
    std::uint16_t port = 0;
};

// Where the head ends: the offset just past its empty line, or none yet.
std::size_t connect_head_end(std::string_view received);

// The target of a complete head. Only the request line is read; the header lines are skipped
// unread, so nothing the page sent with them (cookies) goes anywhere. Errors name the fault:
// "not a CONNECT request", "bad request line", "bad host", "bad port".
std::expected<ConnectTarget, std::string> parse_connect_head(std::string_view head);

// True for a host name (labels of letters, digits and "-", at most 63 characters each, not
// beginning or ending with "-", at most 253 characters in all).
bool valid_host_name(std::string_view host);

} // namespace zarvo::shell::gtk
