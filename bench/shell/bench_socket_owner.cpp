// The site proxy's check of who connected, as a timed program printing each figure with its goal:
//
// 1. `peer_owner` of an accepted loopback connection (the kernel's socket diagnostics over
//    netlink, one query with the exact address pair), which the proxy pays on every connection it
//    accepts. Goal: within 50 us at p50: a TLS connection costs milliseconds, a kept-alive GET
//    about 2 ms, so the check must not show beside them.
// 2. The same lookup from /proc/net/tcp, the fallback where netlink is unavailable. The kernel
//    walks its whole TCP hash table to print it (milliseconds even for a few lines), so this is a
//    fallback only. Goal: within 10 ms at p50, below the TLS connection it precedes.

#include "shell/gtk/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace zarvo::shell::gtk;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 2000;
constexpr int connections = 64;

struct Figures {
    double p50 = 0;
    double p99 = 0;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double share) {
        return samples[std::min(
            samples.size() - 1,
            static_cast<std::size_t>(share * static_cast<double>(samples.size())))];
    };
    return {at(0.50), at(0.99)};
}

void print(char const* name, Figures const& measured, double goal_us) {
    std::printf("%-44s p50 %8.1f us  p99 %8.1f us  (goal: p50 <= %.0f us) %s\n", name, measured.p50,
                measured.p99, goal_us, measured.p50 <= goal_us ? "ok" : "MISSED");
}

TcpEndpoint endpoint_of(sockaddr_in const& address) {
    TcpEndpoint endpoint;
    endpoint.family = AF_INET;
    std::memcpy(endpoint.address.data(), &address.sin_addr, 4);
    endpoint.port = ntohs(address.sin_port);
    return endpoint;
}

} // namespace

int main() {
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, connections) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        return 1;
    }
    std::vector<int> clients;
    std::vector<int> accepted;
    for (int index = 0; index < connections; ++index) {
        int const client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        clients.push_back(client);
        accepted.push_back(::accept(listener, nullptr, nullptr));
    }

    std::vector<double> by_netlink;
    std::vector<double> by_table;
    for (int round = 0; round < rounds; ++round) {
        int const connection = accepted[static_cast<std::size_t>(round % connections)];
        auto const started = Clock::now();
        auto owner = peer_owner(connection);
        by_netlink.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (!owner || *owner != ::geteuid()) {
            std::fprintf(stderr, "peer_owner: %s\n",
                         owner ? "wrong uid" : owner.error().text.c_str());
            return 1;
        }
    }
    for (int round = 0; round < rounds / 10; ++round) {
        int const client = clients[static_cast<std::size_t>(round % connections)];
        sockaddr_in local{};
        sockaddr_in remote{};
        socklen_t local_size = sizeof local;
        socklen_t remote_size = sizeof remote;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_size);
        ::getpeername(client, reinterpret_cast<sockaddr*>(&remote), &remote_size);
        TcpSocketEnds const ends{endpoint_of(local), endpoint_of(remote)};
        auto const started = Clock::now();
        auto owner = tcp_socket_owner_by_table(ends, "/proc/net/tcp");
        by_table.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (!owner) {
            std::fprintf(stderr, "table: %s\n", owner.error().text.c_str());
            return 1;
        }
    }
    std::size_t table_lines = 0;
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
        ++table_lines;
    }

    std::printf("owner of a loopback connection's peer, %d rounds over %d connections\n", rounds,
                connections);
    print("netlink socket diagnostics (peer_owner)", figures(by_netlink), 50);
    print("/proc/net/tcp fallback", figures(by_table), 10000);
    std::printf("/proc/net/tcp had %zu lines\n", table_lines > 0 ? table_lines - 1 : 0);
    for (int descriptor : clients) {
        ::close(descriptor);
    }
    for (int descriptor : accepted) {
        ::close(descriptor);
    }
    ::close(listener);
    return 0;
}
