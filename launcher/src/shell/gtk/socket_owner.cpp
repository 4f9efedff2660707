#include "shell/gtk/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace zarvo::shell::gtk {

namespace {

// The kernel's TCP state of a listening socket (include/net/tcp_states.h).
constexpr unsigned state_listen = 10;

// A socket answers for a user only while it is a connection that a program still holds: one in
// its last states after its program closed it (kept by the kernel alone, or as a TIME_WAIT entry,
// which reads as uid 0) has no inode, and neither has a connection not yet accepted.
bool has_owner(unsigned state, std::uint64_t inode) {
    return inode != 0 && state != state_listen;
}

std::unexpected<OwnerLookupError> fault(OwnerLookupFault kind, std::string const& reason) {
    return std::unexpected(OwnerLookupError{kind, "shell: socket owner: " + reason});
}

std::unexpected<OwnerLookupError> system_fault(std::string const& step, int error) {
    return fault(OwnerLookupFault::Unavailable, step + ": " + std::strerror(error));
}

std::size_t address_size(sa_family_t family) {
    return family == AF_INET ? 4 : 16;
}

// Closes the descriptor it holds.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;

    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// ---- the kernel's socket diagnostics ----

struct DiagnosticsRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

DiagnosticsRequest diagnostics_request(TcpSocketEnds const& socket) {
    DiagnosticsRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump
    message.header.nlmsg_seq = 1;
    auto& request = message.request;
    request.sdiag_family = static_cast<std::uint8_t>(socket.local.family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(socket.local.port);
    request.id.idiag_dport = htons(socket.remote.port);
    std::size_t const size = address_size(socket.local.family);
    std::memcpy(request.id.idiag_src, socket.local.address.data(), size);
    std::memcpy(request.id.idiag_dst, socket.remote.address.data(), size);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return message;
}

// Whether the kernel's answer is for the very socket asked about: an exact lookup can also fall
// back to a listening socket on the local port.
bool same_socket(inet_diag_msg const& answer, TcpSocketEnds const& socket) {
    std::size_t const size = address_size(socket.local.family);
    return answer.idiag_family == socket.local.family &&
           ntohs(answer.id.idiag_sport) == socket.local.port &&
           ntohs(answer.id.idiag_dport) == socket.remote.port &&
           std::memcmp(answer.id.idiag_src, socket.local.address.data(), size) == 0 &&
           std::memcmp(answer.id.idiag_dst, socket.remote.address.data(), size) == 0;
}

// ---- the /proc tables ----

// Reads a file line by line through a fixed buffer; a line longer than the limit is skipped.
class LineReader {
public:
    explicit LineReader(int descriptor) : descriptor_(descriptor) {}

    // The next line without its newline; none at the end or on a read error (`failed`).
    std::optional<std::string_view> next() {
        for (;;) {
            while (start_ < filled_) {
                auto const* begin = buffer_.data() + start_;
                auto const* newline =
                    static_cast<char const*>(std::memchr(begin, '\n', filled_ - start_));
                if (newline == nullptr) {
                    break;
                }
                std::size_t const length = static_cast<std::size_t>(newline - begin);
                start_ += length + 1;
                if (skipping_ || length > socket_table_line_limit) {
                    skipping_ = false;
                    continue;
                }
                return std::string_view(begin, length);
            }
            // Keep the unfinished line, or drop it when it has already outgrown the limit.
            std::size_t const pending = filled_ - start_;
            if (pending > socket_table_line_limit) {
                skipping_ = true;
                start_ = filled_;
            }
            if (skipping_) {
                start_ = filled_ = 0;
            } else {
                std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
                filled_ -= start_;
                start_ = 0;
            }
            ssize_t got = -1;
            do {
                got = ::read(descriptor_, buffer_.data() + filled_, buffer_.size() - filled_);
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                failed = errno;
                return std::nullopt;
            }
            if (got == 0) {
                // A last line without a newline still counts.
                if (filled_ > 0 && !skipping_) {
                    std::string_view const last(buffer_.data(), filled_);
                    start_ = filled_;
                    filled_ = 0;
                    return last;
                }
                return std::nullopt;
            }
            filled_ += static_cast<std::size_t>(got);
        }
    }

    int failed = 0;

private:
    int descriptor_;
    std::array<char, 16384> buffer_{};
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
    bool skipping_ = false;
};

// The next field of `line` separated by spaces, taken off its front.
std::string_view next_field(std::string_view& line) {
    std::size_t const begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(begin);
    std::size_t const end = std::min(line.find(' '), line.size());
    std::string_view const field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// Exactly `digits` upper- or lower-case hexadecimal digits.
std::optional<std::uint32_t> hex_value(std::string_view text, std::size_t digits) {
    if (text.size() != digits || digits > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char const character : text) {
        unsigned digit = 0;
        if (character >= '0' && character <= '9') {
            digit = static_cast<unsigned>(character - '0');
        } else if (character >= 'A' && character <= 'F') {
            digit = static_cast<unsigned>(character - 'A' + 10);
        } else if (character >= 'a' && character <= 'f') {
            digit = static_cast<unsigned>(character - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return value;
}

// "<address>:<port>" of the tables: the address as 32-bit words, each printed as the number its
// bytes in network order make on this machine, then the port in four digits.
std::optional<TcpEndpoint> table_endpoint(std::string_view text, sa_family_t family) {
    std::size_t const words = family == AF_INET ? 1 : 4;
    if (text.size() != words * 8 + 1 + 4 || text[words * 8] != ':') {
        return std::nullopt;
    }
    TcpEndpoint endpoint;
    endpoint.family = family;
    for (std::size_t word = 0; word < words; ++word) {
        auto value = hex_value(text.substr(word * 8, 8), 8);
        if (!value) {
            return std::nullopt;
        }
        std::memcpy(endpoint.address.data() + word * 4, &*value, 4);
    }
    auto port = hex_value(text.substr(words * 8 + 1), 4);
    if (!port) {
        return std::nullopt;
    }
    endpoint.port = static_cast<std::uint16_t>(*port);
    return endpoint;
}

// A number in decimal of 1 to `digits` digits, at most 19 (so that it cannot overflow).
std::optional<std::uint64_t> decimal_value(std::string_view text, std::size_t digits) {
    if (text.empty() || text.size() > std::min<std::size_t>(digits, 19)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char const character : text) {
        if (character < '0' || character > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(character - '0');
    }
    return value;
}

// A uid of at most 10 digits, below the "no uid" value (uid_t)-1.
std::optional<uid_t> decimal_uid(std::string_view text) {
    auto value = decimal_value(text, 10);
    if (!value || *value >= static_cast<uid_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<uid_t>(*value);
}

struct TableLine {
    TcpSocketEnds socket;
    unsigned state = 0;
    uid_t uid = 0;
    std::uint64_t inode = 0;
};

// "sl local remote st tx:rx tr:when retransmits uid timeout inode ...": the first ten fields, the
// ones read checked digit by digit.
std::optional<TableLine> table_line(std::string_view line, sa_family_t family) {
    std::string_view const slot = next_field(line);
    if (slot.size() < 2 || slot.back() != ':') {
        return std::nullopt; // the heading, or not a socket's line
    }
    auto local = table_endpoint(next_field(line), family);
    auto remote = table_endpoint(next_field(line), family);
    auto state = hex_value(next_field(line), 2);
    next_field(line); // queues
    next_field(line); // timer
    next_field(line); // retransmits
    auto uid = decimal_uid(next_field(line));
    next_field(line); // timeout
    auto inode = decimal_value(next_field(line), 19);
    if (!local || !remote || !state || !uid || !inode) {
        return std::nullopt;
    }
    return TableLine{{*local, *remote}, *state, *uid, *inode};
}

bool same_endpoint(TcpEndpoint const& left, TcpEndpoint const& right) {
    return left.family == right.family && left.port == right.port &&
           std::memcmp(left.address.data(), right.address.data(), address_size(left.family)) == 0;
}

std::optional<TcpEndpoint> endpoint_of(sockaddr_storage const& address) {
    TcpEndpoint endpoint;
    if (address.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof ipv4);
        endpoint.family = AF_INET;
        std::memcpy(endpoint.address.data(), &ipv4.sin_addr, 4);
        endpoint.port = ntohs(ipv4.sin_port);
        return endpoint;
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &address, sizeof ipv6);
        endpoint.family = AF_INET6;
        std::memcpy(endpoint.address.data(), &ipv6.sin6_addr, 16);
        endpoint.port = ntohs(ipv6.sin6_port);
        return endpoint;
    }
    return std::nullopt;
}

std::filesystem::path table_for(sa_family_t family) {
    return family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
}

} // namespace

OwnerLookup tcp_socket_owner_by_diagnostics(TcpSocketEnds const& socket) {
    if (socket.local.family != socket.remote.family ||
        (socket.local.family != AF_INET && socket.local.family != AF_INET6)) {
        return fault(OwnerLookupFault::Unavailable, "not a TCP/IP address pair");
    }
    Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0) {
        return system_fault("netlink", errno);
    }
    // The kernel answers while the request is sent; the time limit only guards against a kernel
    // that never does.
    timeval const limit{0, 200'000};
    ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    DiagnosticsRequest const message = diagnostics_request(socket);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = -1;
    do {
        sent = ::sendto(netlink.get(), &message, sizeof message, 0,
                        reinterpret_cast<sockaddr const*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) {
        return system_fault("netlink send", sent < 0 ? errno : EIO);
    }

    alignas(nlmsghdr) std::array<char, 8192> answer{};
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    ssize_t got = -1;
    do {
        got = ::recvfrom(netlink.get(), answer.data(), answer.size(), MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&sender), &sender_size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return system_fault("netlink receive", errno);
    }
    if (static_cast<std::size_t>(got) > answer.size()) {
        return fault(OwnerLookupFault::Unavailable, "netlink answer too long");
    }
    if (sender.nl_pid != 0) {
        return fault(OwnerLookupFault::Unavailable, "netlink answer not from the kernel");
    }
    // The messages of the answer, each a header and its payload, every one checked against what
    // was received before it is read.
    std::size_t const received = static_cast<std::size_t>(got);
    for (std::size_t offset = 0; received - offset >= NLMSG_HDRLEN;) {
        nlmsghdr header{};
        std::memcpy(&header, answer.data() + offset, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > received - offset) {
            break;
        }
        char const* payload = answer.data() + offset + NLMSG_HDRLEN;
        std::size_t const payload_size = header.nlmsg_len - NLMSG_HDRLEN;
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), received - offset);
        if (header.nlmsg_seq != message.header.nlmsg_seq) {
            continue;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (payload_size < sizeof(nlmsgerr)) {
                break;
            }
            nlmsgerr error{};
            std::memcpy(&error, payload, sizeof error);
            if (error.error == -ENOENT) {
                // Also what a kernel without TCP diagnostics says: the caller may ask the tables.
                return fault(OwnerLookupFault::NotFound, "no such socket");
            }
            return system_fault("netlink", -error.error);
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_size < sizeof(inet_diag_msg)) {
            break;
        }
        inet_diag_msg found{};
        std::memcpy(&found, payload, sizeof found);
        if (!same_socket(found, socket)) {
            return fault(OwnerLookupFault::NotFound, "no such socket");
        }
        if (!has_owner(found.idiag_state, found.idiag_inode)) {
            return fault(OwnerLookupFault::NoOwner, "the socket is not an open connection");
        }
        return static_cast<uid_t>(found.idiag_uid);
    }
    return fault(OwnerLookupFault::Unavailable, "unreadable netlink answer");
}

OwnerLookup tcp_socket_owner_by_table(TcpSocketEnds const& socket,
                                      std::filesystem::path const& table) {
    Descriptor file(::open(table.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return system_fault(table.string(), errno);
    }
    LineReader lines(file.get());
    while (auto line = lines.next()) {
        auto parsed = table_line(*line, socket.local.family);
        if (!parsed || !same_endpoint(parsed->socket.local, socket.local) ||
            !same_endpoint(parsed->socket.remote, socket.remote)) {
            continue;
        }
        if (!has_owner(parsed->state, parsed->inode)) {
            return fault(OwnerLookupFault::NoOwner, "the socket is not an open connection");
        }
        return parsed->uid;
    }
    if (lines.failed != 0) {
        return system_fault(table.string(), lines.failed);
    }
    return fault(OwnerLookupFault::NotFound, "no such socket");
}

TcpSocketEnds ipv4_mapped(TcpSocketEnds const& socket) {
    auto map = [](TcpEndpoint const& endpoint) {
        if (endpoint.family != AF_INET) {
            return endpoint;
        }
        TcpEndpoint mapped;
        mapped.family = AF_INET6;
        mapped.port = endpoint.port;
        mapped.address[10] = 0xff;
        mapped.address[11] = 0xff;
        std::memcpy(mapped.address.data() + 12, endpoint.address.data(), 4);
        return mapped;
    };
    return {map(socket.local), map(socket.remote)};
}

OwnerLookup peer_owner(int accepted) {
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t our_size = sizeof ours;
    socklen_t their_size = sizeof theirs;
    if (::getsockname(accepted, reinterpret_cast<sockaddr*>(&ours), &our_size) != 0) {
        return system_fault("own address", errno);
    }
    if (::getpeername(accepted, reinterpret_cast<sockaddr*>(&theirs), &their_size) != 0) {
        return system_fault("peer address", errno);
    }
    auto our_end = endpoint_of(ours);
    auto their_end = endpoint_of(theirs);
    if (!our_end || !their_end || our_end->family != their_end->family) {
        return fault(OwnerLookupFault::Unavailable, "not a TCP/IP connection");
    }
    TcpSocketEnds const peer{*their_end, *our_end};

    auto owner = tcp_socket_owner_by_diagnostics(peer);
    if (owner || owner.error().fault == OwnerLookupFault::NoOwner) {
        return owner;
    }
    // Netlink is unavailable, or says "no such socket", which is also what it says without TCP
    // diagnostics: the tables decide.
    owner = tcp_socket_owner_by_table(peer, table_for(peer.local.family));
    if (!owner && owner.error().fault == OwnerLookupFault::NotFound &&
        peer.local.family == AF_INET) {
        owner = tcp_socket_owner_by_table(ipv4_mapped(peer), table_for(AF_INET6));
    }
    return owner;
}

bool peer_is_own_user(int accepted) {
    auto owner = peer_owner(accepted);
    return owner && *owner == ::geteuid();
}

} // namespace zarvo::shell::gtk
