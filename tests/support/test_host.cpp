/*
 * Serves the files below a root folder over HTTP on loopback, with faults, pacing and custom
 * routes that a test can set while the server runs. Each request is logged, then goes to a custom
 * route, else to the file answer, else to a 404. The file answer takes a fault first, then
 * resolves the range and streams the body in chunks. Faults, routes and the log share one mutex,
 * which is released before an answer is built. Waits and chunks watch a stop flag, so that
 * stopping need not sit out a slow answer.
 */
#include "support/test_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

namespace zarvo::testing {

namespace {

// The most that one call of the body provider reads and sends. It bounds the buffer, and also how
// much goes out between two looks at the stop flag.
constexpr std::size_t chunk_size = 64 * 1024;

// Both ends are part of the range, so its length is last - first + 1 and an empty range cannot be
// expressed.
struct ByteRange {
    std::uint64_t first{0};
    std::uint64_t last{0}; // inclusive
};

// Whole leads to status 200, Part to 206 and Unsatisfiable to 416.
enum class RangeAnswer { Whole, Part, Unsatisfiable };

// Takes digits only: a sign, a space or an empty text gives no value. The limit of 19 digits keeps
// the sum from overflowing, as the largest such number, 9,999,999,999,999,999,999, is still below
// 2^64.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// One "bytes=" range against a file of `size` bytes. Several ranges or anything malformed is
// answered with the whole file, as a server may.
RangeAnswer resolve_range(std::string_view header, std::uint64_t size, ByteRange& range) {
    // For a file of 1,000 bytes, "bytes=500-" gives 500 to 999, "bytes=-200" gives 800 to 999,
    // "bytes=900-2000" is cut to 900 to 999, and "bytes=1000-" is unsatisfiable. `range` is
    // written only when the answer is Part.
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) {
        return RangeAnswer::Whole;
    }
    auto spec = trim(header.substr(unit.size()));
    if (spec.find(',') != std::string_view::npos) {
        return RangeAnswer::Whole;
    }
    auto const dash = spec.find('-');
    if (dash == std::string_view::npos) {
        return RangeAnswer::Whole;
    }
    auto const first_text = trim(spec.substr(0, dash));
    auto const last_text = trim(spec.substr(dash + 1));
    // No first number means a suffix: the last so many bytes of the file. A suffix longer than the
    // file is cut to the whole file, still answered as a part.
    if (first_text.empty()) {
        auto const suffix = parse_number(last_text);
        if (!suffix) {
            return RangeAnswer::Whole;
        }
        if (*suffix == 0 || size == 0) {
            return RangeAnswer::Unsatisfiable;
        }
        auto const length = std::min(*suffix, size);
        range = ByteRange{size - length, size - 1};
        return RangeAnswer::Part;
    }
    auto const first = parse_number(first_text);
    if (!first) {
        return RangeAnswer::Whole;
    }
    // An empty file has no last byte, and size - 1 would wrap round. The 0 used instead is never
    // served, because the check of `first` against the size below refuses each range of an empty
    // file.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto const parsed = parse_number(last_text);
        // An end before the start is malformed, not unsatisfiable. This is tested on the number as
        // sent, before it is cut to the file's size: "bytes=2000-3000" on 1,000 bytes must reach
        // the 416 below, not count as reversed.
        if (!parsed || *parsed < *first) {
            return RangeAnswer::Whole;
        }
        last = std::min(*parsed, last);
    }
    if (*first >= size) {
        return RangeAnswer::Unsatisfiable;
    }
    range = ByteRange{*first, last};
    return RangeAnswer::Part;
}

// Compares whole path steps, so "a/../b" is found while "a..b" is an ordinary name.
bool has_parent_step(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) {
            // The last step has no slash after it. Left at npos, `end + 1` would wrap to 0 and the
            // loop would start over for ever.
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string content_type_of(std::string_view path) {
    if (path.ends_with(".json")) {
        return "application/json";
    }
    if (path.ends_with(".txt") || path.ends_with(".minisig")) {
        return "text/plain";
    }
    return "application/octet-stream";
}

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts are needed as std::tolower is undefined for negative char values.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// httplib keeps an idle kept-alive connection open until its keep-alive time-out ends, and its
// stop() waits for that. Shutting down the sockets that the server accepted ends those waits at
// once. They are the sockets of this process whose own port is the server's; the client sockets
// of the same process have that port as their peer's, and the listening socket is closed before.
void shut_down_accepted_connections(int port) {
    // When the folder cannot be opened, the error code makes the loop run over nothing instead of
    // throwing.
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int descriptor = -1;
        try {
            descriptor = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        // getsockname fails for descriptors that are not sockets, which passes over ordinary files
        // and pipes.
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port) {
            continue;
        }
        ::shutdown(descriptor, SHUT_RDWR);
    }
}

} // namespace

// Gives the first header of that name in logged order. A header sent with an empty value gives an
// empty string, a missing one no value.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    for (auto const& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

TestHost::TestHost(std::filesystem::path root, std::string base_path)
    : root_(std::move(root)), base_path_(std::move(base_path)) {
    // Brings the base path to one form, empty or with a leading slash and no trailing one:
    // "files/" becomes "/files" and "/" becomes "". URLs, log counts and the prefix test in
    // dispatch all add their own "/" after it.
    while (!base_path_.empty() && base_path_.back() == '/') {
        base_path_.pop_back();
    }
    if (!base_path_.empty() && base_path_.front() != '/') {
        base_path_.insert(base_path_.begin(), '/');
    }
    // Idle connections kept by a client's pool each hold a server thread, and a test may run
    // many requests in parallel: give the server enough threads that none waits for another.
    // httplib takes ownership of the queue it is handed.
    server_.new_task_queue = [] { return std::make_unique<httplib::ThreadPool>(48).release(); };
    // Headers and body go out in separate writes; without this each answer waits for a delayed
    // acknowledgement.
    server_.set_tcp_nodelay(true);
    // High enough that a long test does not lose a kept-alive connection to the request limit,
    // which would distort counts of connections.
    server_.set_keep_alive_max_count(100000);
    server_.set_keep_alive_timeout(2);
    auto handler = [this](httplib::Request const& request, httplib::Response& response) {
        dispatch(request, response);
    };
    // Also absolute-form targets ("GET http://host/path"), which a client sends to a proxy.
    std::string const everything = ".*";
    // httplib also sends HEAD requests to the GET handlers, so this line covers both methods.
    server_.Get(everything, handler);
    server_.Post(everything, handler);
    server_.Put(everything, handler);
    server_.Patch(everything, handler);
    server_.Delete(everything, handler);
    server_.Options(everything, handler);
}

TestHost::~TestHost() {
    stop();
}

// Does nothing while the host already runs. Port 0 takes any free port; a given port must be free,
// or the process aborts. The URLs are meaningful only after this call, since they contain the
// bound port.
void TestHost::start(int port) {
    if (thread_.joinable()) {
        return;
    }
    // An earlier stop leaves the flag set, and with it each file body would end before its first
    // byte.
    stopping_ = false;
    if (port == 0) {
        port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) {
        std::fputs("test host: cannot bind 127.0.0.1\n", stderr);
        std::abort();
    }
    // The socket listens once bound, so connections queue until the thread accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // httplib's stop() only reaches a server whose accept loop has begun; wait for it so that a
    // test that ends at once can still stop the host.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::microseconds{100});
    }
}

// The flag goes first, so that answers in a pause or between chunks give up. Then the server
// stops, the accepted sockets are shut down, and only then is the thread joined, which would
// otherwise wait for idle connections. A second call finds no thread to join and changes nothing.
void TestHost::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        server_.stop();
        shut_down_accepted_connections(port_);
        thread_.join();
    }
}

std::string TestHost::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string TestHost::base_url() const {
    return origin() + base_path_;
}

std::string TestHost::url_of(std::string_view relative_path) const {
    return base_url() + "/" + std::string{relative_path};
}

// Replaces whatever was queued for the path by this one fault, while queue_fault adds behind it.
// The path is relative to the base path, without a leading slash; "*" stands for paths that have
// no faults of their own.
void TestHost::set_fault(std::string relative_path, Fault fault) {
    std::lock_guard lock{mutex_};
    faults_[std::move(relative_path)] = {fault};
}

void TestHost::queue_fault(std::string relative_path, Fault fault) {
    std::lock_guard lock{mutex_};
    faults_[std::move(relative_path)].push_back(fault);
}

void TestHost::clear_faults() {
    std::lock_guard lock{mutex_};
    faults_.clear();
}

// Each file answer reads this once when it begins, so a change affects later answers only. The
// rate holds for each answer by itself, not for the host as a whole, and 0 means no pacing.
void TestHost::set_bandwidth(std::uint64_t bytes_per_second) {
    bandwidth_ = bytes_per_second;
}

// Unlike a fault's path, this is the full request path, base path included. It must match exactly,
// applies to the methods the host handles, and wins over a file and its faults.
void TestHost::route(std::string path, RouteHandler handler) {
    std::lock_guard lock{mutex_};
    routes_[std::move(path)] = std::move(handler);
}

std::vector<LoggedRequest> TestHost::requests() const {
    std::lock_guard lock{mutex_};
    return log_;
}

// An empty path counts all requests. Otherwise the count includes each method and outcome, faults
// and 404 answers too, because requests are logged before they are answered.
std::size_t TestHost::request_count(std::string_view relative_path) const {
    std::lock_guard lock{mutex_};
    if (relative_path.empty()) {
        return log_.size();
    }
    auto const path = base_path_ + "/" + std::string{relative_path};
    return static_cast<std::size_t>(std::count_if(
        log_.begin(), log_.end(), [&](LoggedRequest const& entry) { return entry.path == path; }));
}

// Tells connections apart by the client's address and port, so requests that share a kept-alive
// connection count once.
std::size_t TestHost::connection_count() const {
    std::lock_guard lock{mutex_};
    std::set<std::string> peers;
    for (auto const& entry : log_) {
        peers.insert(entry.peer);
    }
    return peers.size();
}

// Counts bytes of file bodies only; error texts and the answers of custom routes are not in it.
std::uint64_t TestHost::body_bytes_sent() const {
    return body_bytes_.load();
}

void TestHost::clear_log() {
    body_bytes_ = 0;
    std::lock_guard lock{mutex_};
    log_.clear();
}

// Uses up one turn of the first fault in the queue. With `times` 2, the first request lowers it to
// 1, the second to 0, which removes it, and the third gets the next fault. A fault whose `times`
// starts at 0 is never removed here, so anything queued behind it is not reached. Once a path's
// queue is used up its entry goes, and "*" applies to that path again.
std::optional<Fault> TestHost::take_fault(std::string const& relative_path) {
    std::lock_guard lock{mutex_};
    auto found = faults_.find(relative_path);
    if (found == faults_.end()) {
        found = faults_.find("*");
    }
    if (found == faults_.end() || found->second.empty()) {
        return std::nullopt;
    }
    auto& queue = found->second;
    // Copied before the count goes down, as the pop below destroys the queued one.
    Fault fault = queue.front();
    if (queue.front().times > 0 && --queue.front().times == 0) {
        queue.pop_front();
        if (queue.empty()) {
            faults_.erase(found);
        }
    }
    return fault;
}

// Sleeps in steps of at most 10 ms, so that a stop is noticed soon even in a long pause. False
// means the host is stopping and the caller must give up its answer.
bool TestHost::pause_for(std::chrono::milliseconds duration) const {
    auto const until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) {
            return false;
        }
        auto const left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds{10}));
    }
    return !stopping_;
}

void TestHost::dispatch(httplib::Request const& request, httplib::Response& response) {
    LoggedRequest entry;
    entry.method = request.method;
    entry.path = request.path;
    entry.target = request.target;
    entry.range = request.get_header_value("Range");
    for (auto const& [name, value] : request.headers) {
        // httplib adds these two itself; they are not the client's.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        entry.headers.emplace_back(name, value);
    }
    entry.body = request.body;
    entry.peer = request.remote_addr + ":" + std::to_string(request.remote_port);

    // The handler is copied under the lock and called after it is released. A handler may thus
    // call requests() or set_fault() on this host without locking the mutex twice, and a slow one
    // does not hold up other requests.
    RouteHandler custom;
    {
        std::lock_guard lock{mutex_};
        log_.push_back(std::move(entry));
        if (auto const found = routes_.find(request.path); found != routes_.end()) {
            custom = found->second;
        }
    }
    // Ranges are answered here, byte-exact; httplib must not cut the answer a second time.
    const_cast<httplib::Request&>(request).ranges.clear();
    if (custom) {
        custom(request, response);
        return;
    }
    auto const prefix = base_path_ + "/";
    if ((request.method == "GET" || request.method == "HEAD") && request.path.starts_with(prefix)) {
        serve_file(request, response, request.path.substr(prefix.size()));
        return;
    }
    response.status = 404;
    response.set_content("not found\n", "text/plain");
}

void TestHost::serve_file(httplib::Request const& request, httplib::Response& response,
                          std::string const& relative_path) {
    // Taken before the file is looked at, so a fault also works for a path with no file, and a
    // request that ends in 404 still uses up a turn. Delay and status combine: the error comes
    // after the delay.
    auto const fault = take_fault(relative_path).value_or(Fault{});
    if (fault.delay.count() > 0 && !pause_for(fault.delay)) {
        response.status = 503;
        response.set_content("stopping\n", "text/plain");
        return;
    }
    if (fault.status) {
        response.status = *fault.status;
        response.set_content("fault " + std::to_string(*fault.status) + "\n", "text/plain");
        return;
    }
    std::error_code error;
    auto const path = root_ / relative_path;
    if (relative_path.empty() || has_parent_step(relative_path) ||
        !std::filesystem::is_regular_file(path, error)) {
        response.status = 404;
        response.set_content("not found\n", "text/plain");
        return;
    }
    auto const size = std::filesystem::file_size(path, error);
    if (error) {
        response.status = 404;
        response.set_content("not found\n", "text/plain");
        return;
    }

    response.set_header("Accept-Ranges", "bytes");
    ByteRange range{0, size == 0 ? 0 : size - 1};
    auto answer = RangeAnswer::Whole;
    // With `ignore_range` the client asks for a part and gets status 200 with the whole file,
    // which it must not append to what it already has.
    if (request.has_header("Range") && !fault.ignore_range) {
        answer = resolve_range(request.get_header_value("Range"), size, range);
    }
    if (answer == RangeAnswer::Unsatisfiable) {
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        response.set_content("range not satisfiable\n", "text/plain");
        return;
    }
    std::uint64_t const start = answer == RangeAnswer::Part ? range.first : 0;
    // For the range 500 to 999 of 1,000 bytes this is 500, sent with "bytes 500-999/1000".
    std::uint64_t const length = answer == RangeAnswer::Part ? range.last - range.first + 1 : size;
    response.status = answer == RangeAnswer::Part ? 206 : 200;
    if (answer == RangeAnswer::Part) {
        response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                 std::to_string(range.last) + "/" +
                                                 std::to_string(size));
    }
    auto const type = content_type_of(relative_path);
    // Only an empty file gets here, since a part holds at least one byte.
    if (length == 0) {
        response.set_content("", type);
        return;
    }

    // The provider runs after this function has returned, and may be copied by httplib. The stream
    // and the stall flag are therefore shared between copies, while the fault and bandwidth are
    // held by value, so later changes by the test leave this answer alone.
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    auto const begun = std::chrono::steady_clock::now();
    auto stalled = std::make_shared<bool>(false);
    auto const bandwidth = bandwidth_.load();
    response.set_content_provider(
        static_cast<std::size_t>(length), type,
        [this, file, start, fault, stalled, begun,
         bandwidth](std::size_t offset, std::size_t remaining, httplib::DataSink& sink) {
            if (stopping_) {
                return false;
            }
            // Offsets count from the start of this answer, not of the file. With a range from 500
            // and `cut_after` 100, the last byte sent is the file's byte 599.
            std::uint64_t const sent = offset;
            if (fault.cut_after && sent >= *fault.cut_after) {
                return false; // httplib closes the connection
            }
            // Happens once per answer; without the flag each later chunk would stall again.
            if (fault.stall.count() > 0 && !*stalled && sent >= fault.stall_after) {
                *stalled = true;
                if (!pause_for(fault.stall)) {
                    return false;
                }
            }
            // Never past the answer's length: the next answer on this connection would begin
            // inside the extra bytes.
            std::uint64_t want = std::min<std::uint64_t>(chunk_size, remaining);
            // Ends the chunk exactly at the cut. The check above has already returned when `sent`
            // reached it, so the subtraction cannot wrap. The client has been promised the full
            // length and sees the body end early.
            if (fault.cut_after) {
                want = std::min(want, *fault.cut_after - sent);
            }
            // Ends a chunk where the stall is due. With `stall_after` 100,000 the chunks are
            // 65,536 and 34,464 bytes, and the next call stalls.
            if (fault.stall.count() > 0 && !*stalled && fault.stall_after > sent) {
                want = std::min(want, fault.stall_after - sent);
            }
            std::string buffer(static_cast<std::size_t>(want), '\0');
            // A read that came up short leaves the stream failed, and seekg would then do nothing.
            file->clear();
            file->seekg(static_cast<std::streamoff>(start + sent));
            file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            auto const got = static_cast<std::size_t>(file->gcount());
            if (got == 0) {
                return false; // the file shrank under us
            }
            buffer.resize(got);
            // Inverts each byte but keeps the length, so only a check of the content can notice.
            if (fault.wrong_bytes) {
                for (auto& byte : buffer) {
                    byte = static_cast<char>(~static_cast<unsigned char>(byte));
                }
            }
            // The due time is reckoned from the start of the answer, so small errors do not add
            // up. At 1,000,000 bytes per second the first 65,536 bytes are due after about 66 ms
            // and the second after about 131 ms. After a stall the due times lie in the past, and
            // chunks go out unpaced until the average has caught up.
            if (bandwidth > 0) {
                auto const due =
                    begun + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration<double>(static_cast<double>(sent + got) /
                                                              static_cast<double>(bandwidth)));
                auto const wait = due - std::chrono::steady_clock::now();
                if (wait.count() > 0 &&
                    !pause_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
                    return false;
                }
            }
            if (!sink.write(buffer.data(), buffer.size())) {
                return false;
            }
            // Counted once the connection has accepted the bytes, which does not mean that the
            // client has read them.
            body_bytes_ += buffer.size();
            return true;
        });
}

// Not put back on purpose: no test may ever reach the machine's proxy, so the variables stay
// removed for the rest of the process, and threads started later read them unset.
void clear_proxy_environment() {
    // Both spellings are removed, because programs differ in which one they read.
    for (char const* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

// Binds a port without ever listening on it, so connecting to it is refused at once. Keeping the
// socket open reserves the port, so no other server can be given it in the meantime.
ClosedPort::ClosedPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // Port 0 lets the system choose, and getsockname must follow the bind to learn which port it
    // chose.
    if (socket_ < 0 ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fputs("closed port: cannot bind 127.0.0.1\n", stderr);
        std::abort();
    }
    port_ = ntohs(address.sin_port);
}

// Gives the port back; from here on another program may listen on it, so the origin must not be
// used after the object has gone.
ClosedPort::~ClosedPort() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

std::string ClosedPort::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

} // namespace zarvo::testing
