// The owner of a loopback TCP connection's other end, from the kernel's socket diagnostics and
// from the /proc tables: real connections on 127.0.0.1 and ::1, and table files written here.

#include "shell/gtk/socket_owner.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace {

using namespace zarvo::shell::gtk;

constexpr uid_t nobody = 65534;

class Socket {
public:
    explicit Socket(int descriptor = -1) : descriptor_(descriptor) {}
    Socket(Socket&& other) noexcept : descriptor_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Socket() { reset(); }
    int get() const { return descriptor_; }
    int release() {
        int const descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }
    void reset(int descriptor = -1) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = descriptor;
    }

private:
    int descriptor_;
};

sockaddr_storage loopback(sa_family_t family, std::uint16_t port, socklen_t& size) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ipv4->sin_port = htons(port);
        size = sizeof(sockaddr_in);
    } else {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_addr = in6addr_loopback;
        ipv6->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
    }
    return address;
}

TcpEndpoint endpoint_of(sockaddr_storage const& address) {
    TcpEndpoint endpoint;
    endpoint.family = address.ss_family;
    if (address.ss_family == AF_INET) {
        auto const& ipv4 = reinterpret_cast<sockaddr_in const&>(address);
        std::memcpy(endpoint.address.data(), &ipv4.sin_addr, 4);
        endpoint.port = ntohs(ipv4.sin_port);
    } else {
        auto const& ipv6 = reinterpret_cast<sockaddr_in6 const&>(address);
        std::memcpy(endpoint.address.data(), &ipv6.sin6_addr, 16);
        endpoint.port = ntohs(ipv6.sin6_port);
    }
    return endpoint;
}

TcpSocketEnds ends_of(int descriptor) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t local_size = sizeof local;
    socklen_t remote_size = sizeof remote;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &local_size);
    ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&remote), &remote_size);
    return {endpoint_of(local), endpoint_of(remote)};
}

// A listener on the loopback address of `family`; invalid where that address is not there.
struct Listener {
    Socket socket;
    std::uint16_t port = 0;

    explicit Listener(sa_family_t family) {
        Socket made(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t size = 0;
        auto address = loopback(family, 0, size);
        if (made.get() < 0 ||
            ::bind(made.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(made.get(), 8) != 0) {
            return;
        }
        socket = std::move(made);
        port = ends_of_listener().port;
    }

    TcpEndpoint ends_of_listener() const {
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &size);
        return endpoint_of(local);
    }

    Socket accept() const {
        pollfd ready{socket.get(), POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) {
            return Socket();
        }
        return Socket(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

Socket connect_to(sa_family_t family, std::uint16_t port) {
    Socket client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t size = 0;
    auto address = loopback(family, port, size);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
        return Socket();
    }
    return client;
}

struct Backend {
    char const* name;
    std::function<OwnerLookup(TcpSocketEnds const&)> lookup;
};

std::vector<Backend> backends() {
    return {
        {"diagnostics", tcp_socket_owner_by_diagnostics},
        {"table",
         [](TcpSocketEnds const& socket) {
             return tcp_socket_owner_by_table(
                 socket, socket.local.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
         }},
    };
}

std::string describe(OwnerLookup const& owner) {
    return owner ? "uid " + std::to_string(*owner) : owner.error().text;
}

class SocketOwnerTest : public ::testing::TestWithParam<sa_family_t> {
protected:
    void SetUp() override {
        listener_.emplace(GetParam());
        if (listener_->port == 0) {
            GTEST_SKIP() << "no loopback address of this family here";
        }
    }

    std::optional<Listener> listener_;
};

TEST_P(SocketOwnerTest, OurOwnConnectionIsOurs) {
    Socket client = connect_to(GetParam(), listener_->port);
    ASSERT_GE(client.get(), 0);
    Socket accepted = listener_->accept();
    ASSERT_GE(accepted.get(), 0);
    for (auto const& backend : backends()) {
        SCOPED_TRACE(backend.name);
        auto owner = backend.lookup(ends_of(client.get()));
        ASSERT_TRUE(owner) << describe(owner);
        EXPECT_EQ(*owner, ::geteuid());
    }
    auto peer = peer_owner(accepted.get());
    ASSERT_TRUE(peer) << describe(peer);
    EXPECT_EQ(*peer, ::geteuid());
    EXPECT_TRUE(peer_is_own_user(accepted.get()));
}

TEST_P(SocketOwnerTest, AnAddressPairWithoutASocketHasNoOwner) {
    // A connection that is there, so that the pairs below differ from a real one by one field.
    Socket client = connect_to(GetParam(), listener_->port);
    ASSERT_GE(client.get(), 0);
    Socket accepted = listener_->accept();
    ASSERT_GE(accepted.get(), 0);
    auto const real = ends_of(client.get());

    auto other_port = real;
    other_port.local.port = static_cast<std::uint16_t>(real.local.port ^ 0x5a5a);
    auto other_remote = real;
    other_remote.remote.port = static_cast<std::uint16_t>(real.remote.port ^ 0x5a5a);
    // The listener's own port as the local end: an exact lookup must not settle for the listener.
    TcpSocketEnds onto_listener{listener_->ends_of_listener(), real.local};
    onto_listener.remote.port = static_cast<std::uint16_t>(real.local.port ^ 0x5a5a);

    for (auto const& [name, ends] :
         {std::pair{"other local port", other_port}, std::pair{"other remote port", other_remote},
          std::pair{"listener's port", onto_listener}}) {
        for (auto const& backend : backends()) {
            SCOPED_TRACE(std::string(name) + ", " + backend.name);
            auto owner = backend.lookup(ends);
            ASSERT_FALSE(owner) << describe(owner);
            EXPECT_EQ(owner.error().fault, OwnerLookupFault::NotFound) << owner.error().text;
        }
    }
}

TEST_P(SocketOwnerTest, AConnectionItsProgramClosedHasNoOwner) {
    Socket client = connect_to(GetParam(), listener_->port);
    ASSERT_GE(client.get(), 0);
    Socket accepted = listener_->accept();
    ASSERT_GE(accepted.get(), 0);
    auto const ends = ends_of(client.get());
    client.reset(); // now the kernel's alone, listed with uid 0
    for (auto const& backend : backends()) {
        SCOPED_TRACE(backend.name);
        auto owner = backend.lookup(ends);
        ASSERT_FALSE(owner) << describe(owner);
        EXPECT_EQ(owner.error().fault, OwnerLookupFault::NoOwner) << owner.error().text;
    }
    EXPECT_FALSE(peer_is_own_user(accepted.get()));
}

// As root: a child that has become nobody connects, and the lookups name nobody.
TEST_P(SocketOwnerTest, AnotherUsersConnectionIsTheirs) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    sa_family_t const family = GetParam();
    std::uint16_t const port = listener_->port;
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here: the parent has threads.
        char result = 'x';
        if (::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
            ::setresuid(nobody, nobody, nobody) == 0) {
            int const client = ::socket(family, SOCK_STREAM, 0);
            socklen_t size = 0;
            auto address = loopback(family, port, size);
            result =
                ::connect(client, reinterpret_cast<sockaddr*>(&address), size) == 0 ? 'c' : 'f';
            (void)!::write(report[1], &result, 1);
            char ignored = 0;
            (void)!::read(client, &ignored, 1); // until the parent closes
        } else {
            (void)!::write(report[1], &result, 1);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    char result = 0;
    ASSERT_EQ(::read(report[0], &result, 1), 1);
    ::close(report[0]);
    if (result == 'x') {
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "cannot become nobody here";
    }
    ASSERT_EQ(result, 'c');
    Socket accepted = listener_->accept();
    ASSERT_GE(accepted.get(), 0);
    TcpSocketEnds const theirs{ends_of(accepted.get()).remote, ends_of(accepted.get()).local};
    for (auto const& backend : backends()) {
        SCOPED_TRACE(backend.name);
        auto owner = backend.lookup(theirs);
        ASSERT_TRUE(owner) << describe(owner);
        EXPECT_EQ(*owner, nobody);
    }
    auto peer = peer_owner(accepted.get());
    ASSERT_TRUE(peer) << describe(peer);
    EXPECT_EQ(*peer, nobody);
    EXPECT_FALSE(peer_is_own_user(accepted.get()));
    accepted.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocketOwnerTest, ::testing::Values(AF_INET, AF_INET6),
                         [](auto const& info) {
                             return std::string(info.param == AF_INET ? "IPv4" : "IPv6");
                         });

TEST(SocketEndsTest, AnIPv4PairMapsIntoIPv6) {
    TcpSocketEnds ends;
    ends.local.address = {127, 0, 0, 1};
    ends.local.port = 40000;
    ends.remote.address = {127, 0, 0, 2};
    ends.remote.port = 443;
    auto const mapped = ipv4_mapped(ends);
    EXPECT_EQ(mapped.local.family, AF_INET6);
    EXPECT_EQ(mapped.local.port, 40000);
    std::array<std::uint8_t, 16> const local{0, 0, 0,    0,    0,   0, 0, 0,
                                             0, 0, 0xff, 0xff, 127, 0, 0, 1};
    EXPECT_EQ(mapped.local.address, local);
    EXPECT_EQ(mapped.remote.address[15], 2);
    EXPECT_EQ(mapped.remote.port, 443);
}

// ---- the /proc tables' format, from files written here ----

// 127.0.0.1:40000 -> 127.0.0.1:443, as this machine's kernel prints it.
std::string ipv4_hex(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    std::uint8_t const bytes[4] = {a, b, c, d};
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, 4);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", word);
    return text;
}

std::string port_hex(std::uint16_t port) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", port);
    return text;
}

std::string const heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                            "retrnsmt   uid  timeout inode\n";

std::string ipv4_line(std::string const& local, std::string const& remote, char const* state,
                      char const* uid, char const* inode) {
    return "   1: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000 " + uid + "        0 " + inode +
           " 1 0000000000000000 20 4 30 10 -1\n";
}

std::string without_newline(std::string line) {
    line.pop_back();
    return line;
}

TcpSocketEnds table_ends() {
    TcpSocketEnds ends;
    ends.local.address = {127, 0, 0, 1};
    ends.local.port = 40000;
    ends.remote.address = {127, 0, 0, 1};
    ends.remote.port = 443;
    return ends;
}

struct TableCase {
    char const* name;
    std::string text;
    std::optional<uid_t> owner; // none: refused with `fault`
    OwnerLookupFault fault = OwnerLookupFault::NotFound;
};

TEST(SocketTableTest, LinesAreMatchedExactlyAndReadStrictly) {
    std::string const local = ipv4_hex(127, 0, 0, 1) + ":" + port_hex(40000);
    std::string const remote = ipv4_hex(127, 0, 0, 1) + ":" + port_hex(443);
    std::string const other = ipv4_hex(127, 0, 0, 1) + ":" + port_hex(40001);
    std::string lower = local;
    for (auto& character : lower) {
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    std::vector<TableCase> const cases{
        {"the socket's line", heading + ipv4_line(local, remote, "01", "1000", "4242"), 1000},
        {"among others",
         heading + ipv4_line(other, remote, "01", "7", "1") +
             ipv4_line(remote, local, "01", "8", "2") + ipv4_line(local, remote, "01", "9", "3"),
         9},
        {"lower-case digits", heading + ipv4_line(lower, remote, "01", "1000", "4242"), 1000},
        {"no newline at the end",
         heading + without_newline(ipv4_line(local, remote, "01", "1000", "4242")), 1000},
        {"only the other direction", heading + ipv4_line(remote, local, "01", "1000", "1"),
         std::nullopt},
        {"empty", "", std::nullopt},
        {"TIME_WAIT, uid 0 and no inode", heading + ipv4_line(local, remote, "06", "0", "0"),
         std::nullopt, OwnerLookupFault::NoOwner},
        {"closed, still sending", heading + ipv4_line(local, remote, "04", "1000", "0"),
         std::nullopt, OwnerLookupFault::NoOwner},
        {"a uid that is not a number", heading + ipv4_line(local, remote, "01", "10x0", "1"),
         std::nullopt},
        {"the no-uid value", heading + ipv4_line(local, remote, "01", "4294967295", "1"),
         std::nullopt},
        {"a uid too long", heading + ipv4_line(local, remote, "01", "00000000001000", "1"),
         std::nullopt},
        {"a short address", heading + ipv4_line(local.substr(1), remote, "01", "1000", "1"),
         std::nullopt},
        {"a sign in the address",
         heading + ipv4_line("+" + local.substr(1), remote, "01", "1000", "1"), std::nullopt},
        {"fields missing", heading + "   1: " + local + " " + remote + " 01\n", std::nullopt},
        {"a line over the limit",
         heading + without_newline(ipv4_line(local, remote, "01", "1000", "1")) +
             std::string(socket_table_line_limit, ' ') + "\n",
         std::nullopt},
        {"a line over the limit, then the socket's",
         heading + std::string(3 * socket_table_line_limit + 5, 'x') + "\n" +
             ipv4_line(local, remote, "01", "1000", "1"),
         1000},
        {"a huge line, then the socket's",
         heading + std::string(100000, '0') + "\n" + ipv4_line(local, remote, "01", "77", "1"), 77},
    };
    zarvo::testing::TempFolder folder;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const path = folder.path() / "tcp";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << test.text;
        auto owner = tcp_socket_owner_by_table(table_ends(), path);
        if (test.owner) {
            ASSERT_TRUE(owner) << describe(owner);
            EXPECT_EQ(*owner, *test.owner);
        } else {
            ASSERT_FALSE(owner) << describe(owner);
            EXPECT_EQ(owner.error().fault, test.fault) << owner.error().text;
        }
    }
}

TEST(SocketTableTest, IPv6LinesHoldFourWords) {
    auto ends = ipv4_mapped(table_ends());
    auto word_hex = [](std::array<std::uint8_t, 16> const& address) {
        std::string text;
        for (int word = 0; word < 4; ++word) {
            text += ipv4_hex(address[word * 4], address[word * 4 + 1], address[word * 4 + 2],
                             address[word * 4 + 3]);
        }
        return text;
    };
    std::string const local = word_hex(ends.local.address) + ":" + port_hex(40000);
    std::string const remote = word_hex(ends.remote.address) + ":" + port_hex(443);
    zarvo::testing::TempFolder folder;
    auto const path = folder.path() / "tcp6";
    std::ofstream(path) << heading << ipv4_line(local, remote, "01", "1234", "99");
    auto owner = tcp_socket_owner_by_table(ends, path);
    ASSERT_TRUE(owner) << describe(owner);
    EXPECT_EQ(*owner, 1234u);
    // The same line read as an IPv4 table is no line at all.
    auto wrong = tcp_socket_owner_by_table(table_ends(), path);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().fault, OwnerLookupFault::NotFound);
}

TEST(SocketTableTest, AMissingTableIsUnavailable) {
    zarvo::testing::TempFolder folder;
    auto owner = tcp_socket_owner_by_table(table_ends(), folder.path() / "absent");
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().fault, OwnerLookupFault::Unavailable);
    EXPECT_TRUE(owner.error().text.starts_with("shell: socket owner: ")) << owner.error().text;
}

TEST(PeerOwnerTest, AnythingButATcpSocketHasNoPeerOwner) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Socket first(pair[0]);
    Socket second(pair[1]);
    auto owner = peer_owner(first.get());
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().fault, OwnerLookupFault::Unavailable);
    EXPECT_FALSE(peer_is_own_user(first.get()));
    EXPECT_FALSE(peer_is_own_user(-1));
}

} // namespace
