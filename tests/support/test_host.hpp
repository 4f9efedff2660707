#pragma once

// A loopback content host for tests and the demo: an in-process HTTP server on 127.0.0.1 at a
// free port, serving the files of a folder under a base path, with byte ranges and faults.
//
// - Files: GET or HEAD of "<base_path>/<relative path>" answers the file "<root>/<relative path>"
//   as read at that moment (tests may change the folder between requests). A single
//   "Range: bytes=a-b", "bytes=a-" or "bytes=-n" gets 206 with "Content-Range"; a range that
//   starts at or past the end (or "bytes=-0") gets 416 with "Content-Range: bytes */<size>";
//   several ranges are ignored (200 with the whole file); a header that httplib cannot parse
//   (another unit, a backwards range) is refused by httplib with a bare 416. A missing file, or
//   a path with a ".." part, is 404.
// - Faults, per relative path or for every path ("*"), each for a number of requests or for all:
//   a delay before the answer, a status instead of the file, a 200 with the whole file to a
//   Range request, a connection cut after N body bytes, wrong bytes, a stall inside the body (no
//   byte for a while, then the rest). A refused connection is `ClosedPort`.
// - Extra routes (`route`) answer any method on an exact path, for tests of the client itself.
// - Every request is logged (method, path, target as sent, Range header, other headers, body,
//   the client's address and port, which tells connections apart).
//
// Thread rules: every member function is safe from any thread while the server runs; the
// handlers run on the server's own threads. `stop` (also run by the destructor) ends every
// stall and closes every kept-alive connection at once, then waits for the server's threads; a
// client that still holds a connection finds the port closed at its next request.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zarvo::testing {

struct Fault {
    std::optional<int> status{};              // answer this status with a short text body
    bool ignore_range{false};                 // 200 with the whole file to a Range request
    std::optional<std::uint64_t> cut_after{}; // close the connection after this many body bytes
    bool wrong_bytes{false};                  // every body byte inverted (same length)
    std::chrono::milliseconds delay{0};       // wait this long before any answer at all
    std::chrono::milliseconds stall{0};       // send no byte for this long ...
    std::uint64_t stall_after{0};             // ... once this many body bytes are out
    int times{-1};                            // requests it applies to, then it is gone; -1: all
};

struct LoggedRequest {
    std::string method;
    std::string path;   // decoded, without the query
    std::string target; // the request target exactly as sent, query included
    std::string range;  // the "Range" header, empty when absent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer; // "address:port" of the client's connection

    std::optional<std::string> header(std::string_view name) const;
};

using RouteHandler = std::function<void(httplib::Request const&, httplib::Response&)>;

class TestHost {
public:
    // Serves `root` under `base_path` ("" or "/" for the top, else "/desktop" and the like).
    explicit TestHost(std::filesystem::path root = {}, std::string base_path = "");
    ~TestHost();
    TestHost(TestHost const&) = delete;
    TestHost& operator=(TestHost const&) = delete;

    // Binds 127.0.0.1 at `port` (0: a free port of the system's choice) and starts serving;
    // connections made after it returns are accepted. Aborts the program when the port cannot
    // be bound.
    void start(int port = 0);
    void stop();

    int port() const { return port_; }
    std::string origin() const;   // "http://127.0.0.1:<port>"
    std::string base_url() const; // origin and base path, no trailing "/"
    std::string url_of(std::string_view relative_path) const;

    // Replaces the faults of the path by this one.
    void set_fault(std::string relative_path, Fault fault);
    // Adds a fault that applies once the path's earlier faults have run out (their `times`).
    void queue_fault(std::string relative_path, Fault fault);
    void clear_faults();
    // Bytes per second for every file answer; 0 means no limit.
    void set_bandwidth(std::uint64_t bytes_per_second);
    // Answers every method on exactly `path` (from the origin, not the base path) with `handler`.
    // A handler may run until `stop` returns, after the test's body has ended: let it own (or
    // share) what it reads rather than refer to the body's locals.
    void route(std::string path, RouteHandler handler);

    std::vector<LoggedRequest> requests() const;
    // Requests of the file at `relative_path` (every request when it is empty).
    std::size_t request_count(std::string_view relative_path = {}) const;
    // Distinct client connections seen since the start or the last `clear_log`.
    std::size_t connection_count() const;
    // Bytes of file bodies handed to the connections (the kernel's buffers included) since the
    // start or the last `clear_log`: what a client that stops reading early did not refuse.
    std::uint64_t body_bytes_sent() const;
    void clear_log();

private:
    void dispatch(httplib::Request const& request, httplib::Response& response);
    void serve_file(httplib::Request const& request, httplib::Response& response,
                    std::string const& relative_path);
    std::optional<Fault> take_fault(std::string const& relative_path);
    bool pause_for(std::chrono::milliseconds duration) const;

    std::filesystem::path root_;
    std::string base_path_;
    httplib::Server server_;
    std::thread thread_;
    int port_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> bandwidth_{0};
    std::atomic<std::uint64_t> body_bytes_{0};

    mutable std::mutex mutex_;                        // guards the three members below
    std::map<std::string, std::deque<Fault>> faults_; // in the order they apply
    std::map<std::string, RouteHandler> routes_;
    std::vector<LoggedRequest> log_;
};

// Removes the proxy variables that libcurl reads (http_proxy, https_proxy, all_proxy and their
// upper-case forms, no_proxy), so that a test's loopback requests go straight to its host
// whatever the machine's environment. Call it before any thread that sends requests starts.
void clear_proxy_environment();

// A port on 127.0.0.1 that refuses every connection: a socket bound to it that never listens,
// held for the object's life, so that no other program can take the port meanwhile.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(ClosedPort const&) = delete;
    ClosedPort& operator=(ClosedPort const&) = delete;

    int port() const { return port_; }
    std::string origin() const; // "http://127.0.0.1:<port>"

private:
    int socket_{-1};
    int port_{0};
};

} // namespace zarvo::testing
