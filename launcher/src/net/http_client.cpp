/*
 * Performs blocking HTTP transfers through libcurl's easy interface. A request is checked first,
 * then borrows a pooled easy handle and runs `curl_easy_perform`, whose callbacks build the head,
 * cut the body into pieces and watch for stalls and stop requests. The callbacks record their
 * outcome in a `Transfer` on the caller's stack, and `stream` turns that record into a result, an
 * error or a rethrown exception; `send` is a `stream` that collects the pieces. Copies of a client
 * share one `Shared`, which holds the idle handles and the DNS and TLS session caches, so `create`
 * must succeed before any transfer.
 */
#include "net/http_client.hpp"

#include "base/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace zarvo::net {

namespace {

// Cleaning up an easy handle also closes the connections it keeps, so a handle dropped instead of
// pooled costs the next request a new connection.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// The cleanup calls the share's lock callbacks and is refused while an easy handle is still
// attached. Both the mutexes and the order of members in `Shared` exist for this.
struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

// Frees every node from the head on, so the pointer held must be the head of the list.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Idle handles kept for reuse; each keeps its own live connections. More than this many idle at
// once only happens after a burst of parallel requests, and the extra ones are closed.
constexpr std::size_t max_idle_handles = 32;

// Returns the same code to every caller. A failed set-up is remembered, not retried, since
// `call_once` counts a lambda that returns normally as done.
CURLcode init_curl_once() {
    // libcurl's global set-up is not safe to run twice or from two threads at once.
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// ASCII only, whatever the process's locale (GTK sets the user's).
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_alphanumeric(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters HTTP allows in a method or header name. Bytes above 0x7F, spaces and colons fail,
// so a name cannot end early or run into its value.
bool is_token_char(unsigned char c) {
    if (is_ascii_alphanumeric(static_cast<char>(c))) {
        return true;
    }
    return std::string_view{"!#$%&'*+-.^_`|~"}.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
}

// A header value must not end the header line early: a CR, LF or NUL in it would let the text
// add headers or a request of its own.
bool is_header_value(std::string_view text) {
    // The length 3 is spelled out because a view made from the literal alone would end at its NUL,
    // and a NUL in the value would then pass.
    return text.find_first_of(std::string_view{"\r\n\0", 3}) == std::string_view::npos;
}

// Refuses an empty text, controls, spaces and DEL; bytes from 0x80 up pass. The cast matters where
// `char` is signed: the byte 0xC3 would be negative there and count as below 0x20.
bool is_url_text(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

// Only web addresses: a URL from outside (the game's requests) must not reach a file or another
// protocol that libcurl knows. Redirects are held to the same two schemes.
bool has_web_scheme(std::string_view url) {
    auto const colon = url.find("://");
    if (colon == std::string_view::npos) {
        return false;
    }
    auto const scheme = url.substr(0, colon);
    return equal_ignoring_ascii_case(scheme, "http") || equal_ignoring_ascii_case(scheme, "https");
}

// Header lines lose only spaces, tabs and their line end.
std::string_view trim_header(std::string_view text) {
    return trim(text, " \t\r\n");
}

// For failures found before libcurl starts a transfer, hence the stage `Send`, status 0 and curl
// code 0.
HttpError request_error(std::string description) {
    return HttpError{HttpErrorKind::Request, HttpErrorStage::Send, std::move(description), 0, 0};
}

// Sorts libcurl's codes into the kinds callers act on. A failed TLS handshake counts as `Connect`,
// but a certificate that does not verify has a code of its own and falls to `Other`.
HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
        return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpErrorKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return HttpErrorKind::Request;
    default:
        return HttpErrorKind::Other;
    }
}

// The state of one transfer, seen by libcurl's callbacks.
struct Transfer {
    // The callbacks run on the thread inside `curl_easy_perform`, so these fields need no lock.
    // `easy` and `handlers` are borrowed and must outlive the transfer.
    CURL* easy{nullptr};
    StreamHandlers const* handlers{nullptr};
    std::chrono::steady_clock::duration stall_timeout{};

    HttpHead head;
    bool head_delivered{false};
    bool connected{false}; // the connection is made (or reused) and the request goes out
    // `stopped`, `stalled` and `failure` say why a callback aborted. libcurl reports just a write
    // error or an aborted callback for these cases, so `stream` reads them before the result code.
    bool stopped{false};
    bool stalled{false};
    std::exception_ptr failure;

    std::chrono::steady_clock::time_point last_activity{std::chrono::steady_clock::now()};
    curl_off_t last_received{0};
    curl_off_t last_sent{0};

    // Hands the head over once; false when the caller wants no body.
    bool deliver_head() {
        // Set before the handler runs, so that an `on_head` that stops or throws still counts as
        // called and is not called again.
        head_delivered = true;
        // A status line that could not be parsed leaves 0; libcurl's own reading of the code fills
        // the gap.
        if (head.status == 0) {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            head.status = code;
        }
        char* effective_url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK &&
            effective_url != nullptr) {
            head.url = effective_url;
        }
        if (handlers->on_head && handlers->on_head(head) == StreamStep::Stop) {
            stopped = true;
            return false;
        }
        return true;
    }
};

// Takes one raw line as libcurl hands it over, line end included. "HTTP/1.1 404 Not Found" gives
// status 404 and reason "Not Found"; an HTTP/2 line has no reason text and leaves it empty. A line
// without a colon that is neither a status line nor a continuation is dropped.
void add_header_line(HttpHead& head, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after a redirect or an interim 1xx): only the last one counts.
        head = HttpHead{};
        auto const first_space = line.find(' ');
        if (first_space == std::string_view::npos) {
            return;
        }
        auto rest = line.substr(first_space + 1);
        long status = 0;
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 3 && is_ascii_digit(rest[digits])) {
            status = status * 10 + (rest[digits] - '0');
            ++digits;
        }
        head.status = status;
        head.reason = std::string{trim_header(rest.substr(digits))};
        return;
    }
    // The blank line that ends the head stops here, which also means `line.front()` below has a
    // character to read.
    if (trim_header(line).empty()) {
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
        // An obsolete folded line continues the previous header's value.
        auto& value = head.headers.back().value;
        value += ' ';
        value += trim_header(line);
        return;
    }
    auto const colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    head.headers.push_back(HttpHeader{std::string{trim_header(line.substr(0, colon))},
                                      std::string{trim_header(line.substr(colon + 1))}});
}

// An exception must not unwind through libcurl's C frames, so it is stored and 0 is returned. Any
// count other than `length` makes libcurl end the transfer, and `stream` rethrows the exception
// afterwards.
extern "C" std::size_t on_header_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    auto const length = size * count;
    try {
        add_header_line(transfer.head, std::string_view{data, length});
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
    return length;
}

extern "C" std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    auto const length = size * count;
    try {
        // The first body bytes are the sign that the final head is complete. Redirects and interim
        // answers have been replaced by then, because libcurl does not pass on the body of a
        // redirect it follows.
        if (!transfer.head_delivered && !transfer.deliver_head()) {
            return 0;
        }
        // At least 1, because a `max_piece` of 0 would cut empty pieces and the loop would not
        // end. With a limit of 1000, a call with 2500 bytes gives pieces of 1000, 1000 and 500.
        auto const piece_limit = std::max<std::size_t>(transfer.handlers->max_piece, 1);
        std::string_view rest{data, length};
        while (!rest.empty()) {
            auto const piece = rest.substr(0, piece_limit);
            rest.remove_prefix(piece.size());
            if (transfer.handlers->on_piece &&
                transfer.handlers->on_piece(piece) == StreamStep::Stop) {
                transfer.stopped = true;
                return 0;
            }
        }
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
    return length;
}

// libcurl calls this often while data moves and about once a second while idle, which sets how
// finely stalls and stop requests are noticed. A nonzero answer aborts the transfer. The stall
// test comes first, so a transfer that is both stalled and asked to stop ends as a time-out.
extern "C" int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t,
                           curl_off_t sent) {
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        auto const now = std::chrono::steady_clock::now();
        if (!transfer.connected) {
            // Making the connection has the connect time-out of its own; a SYN resent after a
            // full listen queue must not count as a stall.
            transfer.last_activity = now;
        } else if (received != transfer.last_received || sent != transfer.last_sent) {
            transfer.last_received = received;
            transfer.last_sent = sent;
            transfer.last_activity = now;
        } else if (now - transfer.last_activity >= transfer.stall_timeout) {
            transfer.stalled = true;
            return 1;
        }
        if (transfer.handlers->should_stop && transfer.handlers->should_stop()) {
            transfer.stopped = true;
            return 1;
        }
    } catch (...) {
        transfer.failure = std::current_exception();
        return 1;
    }
    return 0;
}

// Called once a connection is ready, new or reused, just before a request goes out. Restarting the
// clock here gives the server the full stall time-out to begin its answer.
extern "C" int on_request_ready(void* user, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.connected = true;
    transfer.last_activity = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

} // namespace

class HttpClient::Shared {
public:
    // Runs before the share handle exists; `create` makes and configures the share afterwards.
    explicit Shared(HttpClientSettings chosen) : settings(std::move(chosen)) {}

    // Constant after construction, so threads read it without a lock.
    HttpClientSettings const settings;

    // One mutex per kind of data that the share handle guards. Declared before the share so
    // that they outlive it.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ShareHandle share;

    // Idle easy handles, newest last, so that a request takes the handle whose connection was
    // used last. Guarded by `pool_mutex`. Declared after the share: handles go first.
    std::mutex pool_mutex;
    std::vector<EasyHandle> idle;

    // Hands out the newest idle handle, or a new one when none is idle. The result is null when
    // libcurl cannot create one, which `stream` checks. Creation happens outside the lock, so it
    // does not hold up other threads.
    EasyHandle acquire() {
        {
            std::lock_guard lock{pool_mutex};
            if (!idle.empty()) {
                auto handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return EasyHandle{curl_easy_init()};
    }

    // Takes ownership. When the pool is full, the handle is closed as the parameter dies, after
    // the lock has been let go.
    void release(EasyHandle handle) {
        // A reset keeps the live connections and caches of the handle, but no option of the
        // last request.
        curl_easy_reset(handle.get());
        std::lock_guard lock{pool_mutex};
        if (idle.size() < max_idle_handles) {
            idle.push_back(std::move(handle));
        }
    }
};

namespace {

// libcurl calls this pair around its use of shared data, possibly from several threads at once.
// The kind of data picks the mutex, so a DNS lookup does not wait for a TLS session. `user` is the
// raw `Shared` pointer set in `create`.
extern "C" void lock_shared_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

extern "C" void unlock_shared_data(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

// Holds an easy handle for one request and gives it back to the pool afterwards.
class Lease {
public:
    explicit Lease(HttpClient::Shared& shared) : shared_(shared), handle_(shared.acquire()) {}
    // Runs on every way out of `stream`, a rethrown handler exception included. The handle is null
    // only when libcurl could not make one.
    ~Lease() {
        if (handle_) {
            shared_.release(std::move(handle_));
        }
    }
    Lease(Lease const&) = delete;
    Lease& operator=(Lease const&) = delete;

    CURL* get() const { return handle_.get(); }

private:
    HttpClient::Shared& shared_;
    EasyHandle handle_;
};

// A POST always carries a body, maybe empty; other methods only when one is given.
bool sends_body(HttpRequest const& request) {
    return !request.body.empty() || request.method == "POST";
}

// Builds the list libcurl sends, or names the first header that is not usable. libcurl copies the
// text of each line, so the temporary strings may go, but the list itself has to live until the
// transfer is over.
std::expected<HeaderList, HttpError> build_header_list(HttpRequest const& request) {
    HeaderList list;
    auto append = [&list](std::string const& line) {
        auto* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) {
            return false;
        }
        // `append` gives back the head, which is the pointer already held once the list has a
        // node. Without the release, `reset` would free the very list it is about to keep. When
        // appending fails, the old list stays owned and is freed normally.
        static_cast<void>(list.release());
        list.reset(grown);
        return true;
    };
    bool has_content_type = false;
    for (auto const& header : request.headers) {
        if (!is_token(header.name)) {
            return std::unexpected(request_error("invalid header name \"" + header.name + "\""));
        }
        if (!is_header_value(header.value)) {
            return std::unexpected(request_error("invalid value for header " + header.name));
        }
        has_content_type =
            has_content_type || equal_ignoring_ascii_case(header.name, "content-type");
        // libcurl drops a header written "Name:"; "Name;" sends it with an empty value.
        auto const line =
            header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        if (!append(line)) {
            return std::unexpected(request_error("out of memory"));
        }
    }
    // A body is sent as given: libcurl would otherwise label it as a form.
    if (sends_body(request) && !has_content_type && !append("Content-Type:")) {
        return std::unexpected(request_error("out of memory"));
    }
    // No "Expect: 100-continue" round trip before a larger body.
    if (!append("Expect:")) {
        return std::unexpected(request_error("out of memory"));
    }
    return list;
}

// At least 1 ms, because libcurl reads 0 as "use the default" for connecting and as "no limit" for
// the whole request. A request time-out of 0 therefore expires almost at once instead of never.
long milliseconds_of(std::chrono::milliseconds value) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(value.count(), 1));
}

} // namespace

HttpRequest HttpRequest::get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// The chained setters work on a temporary and return a reference to it. Store the end of the chain
// in an `HttpRequest`; a reference kept past the full expression would dangle.
HttpRequest&& HttpRequest::with_header(std::string name, std::string value) && {
    headers.push_back(HttpHeader{std::move(name), std::move(value)});
    return std::move(*this);
}

HttpRequest&& HttpRequest::with_timeout(std::chrono::milliseconds limit) && {
    timeout = limit;
    return std::move(*this);
}

HttpRequest&& HttpRequest::with_encoding(ContentEncoding chosen) && {
    encoding = chosen;
    return std::move(*this);
}

// The view points into `headers`, so it is valid only while that vector lives and is not changed.
std::optional<std::string_view> find_header(std::vector<HttpHeader> const& headers,
                                            std::string_view name) {
    for (auto const& header : headers) {
        if (equal_ignoring_ascii_case(header.name, name)) {
            return std::string_view{header.value};
        }
    }
    return std::nullopt;
}

// Ownership passes through: a good answer comes back with its body, while for 400-599 the body is
// dropped and the error keeps the status and text. Without a reason the text reads "HTTP status
// 503 for ...", with no double space.
std::expected<HttpResponse, HttpError> error_for_status(HttpResponse response) {
    if (response.status < 400 || response.status > 599) {
        return response;
    }
    std::string description = "HTTP status " + std::to_string(response.status);
    if (!response.reason.empty()) {
        description += " " + response.reason;
    }
    description += " for " + response.url;
    return std::unexpected(HttpError{HttpErrorKind::Status, HttpErrorStage::Send,
                                     std::move(description), response.status, 0});
}

HttpClient::HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::expected<HttpClient, std::string> HttpClient::create(HttpClientSettings settings) {
    if (auto const code = init_curl_once(); code != CURLE_OK) {
        return std::unexpected(std::string{"cannot initialise libcurl: "} +
                               curl_easy_strerror(code));
    }
    // Allocated before the share is set up, because the lock callbacks keep this address. On an
    // early return the `Shared` frees whatever was made so far.
    auto shared = std::make_shared<Shared>(std::move(settings));
    shared->share.reset(curl_share_init());
    if (!shared->share) {
        return std::unexpected(std::string{"cannot initialise libcurl: no share handle"});
    }
    auto* share = shared->share.get();
    // The lock functions and their user data go in before any kind of data is shared. Connections
    // are not among the shared kinds; they stay with their easy handle and are reused through the
    // pool.
    bool const ready =
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_shared_data) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_shared_data) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ready) {
        return std::unexpected(std::string{"cannot initialise libcurl: share options refused"});
    }
    return HttpClient{std::move(shared)};
}

// The reference stays valid while any copy of the client is alive.
HttpClientSettings const& HttpClient::settings() const {
    return shared_->settings;
}

// Counts handles at rest; those leased to running requests are not included.
std::size_t HttpClient::idle_connection_handles() const {
    std::lock_guard lock{shared_->pool_mutex};
    return shared_->idle.size();
}

std::expected<StreamEnd, HttpError> HttpClient::stream(HttpRequest const& request,
                                                       StreamHandlers const& handlers) const {
    // The request is checked in full before a handle is leased, so an unusable one fails without
    // touching the pool or the network.
    if (!is_token(request.method)) {
        return std::unexpected(request_error("invalid HTTP method \"" + request.method + "\""));
    }
    if (!is_url_text(request.url)) {
        return std::unexpected(request_error("invalid URL \"" + request.url + "\""));
    }
    if (!has_web_scheme(request.url)) {
        return std::unexpected(request_error("unsupported URL scheme in \"" + request.url + "\""));
    }
    auto header_list = build_header_list(request);
    if (!header_list) {
        return std::unexpected(std::move(header_list.error()));
    }

    // Declared after `header_list` and so destroyed before it: the handle is reset, and forgets
    // the list, before the list is freed.
    Lease lease{*shared_};
    CURL* easy = lease.get();
    if (easy == nullptr) {
        return std::unexpected(request_error("cannot create a libcurl handle"));
    }
    auto const& settings = shared_->settings;

    Transfer transfer;
    transfer.easy = easy;
    transfer.handlers = &handlers;
    transfer.stall_timeout = settings.stall_timeout;

    std::array<char, CURL_ERROR_SIZE> error_text{};
    // libcurl's receive buffer follows the piece size within 16 KiB to 512 KiB. A `max_piece` of
    // 100 still gets a 16 KiB buffer, and `on_body_data` does the finer cutting.
    std::size_t const buffer_size =
        std::clamp<std::size_t>(handlers.max_piece, 16 * 1024, 512 * 1024);

    // A pooled handle arrives reset, so every option a request relies on has to be set here each
    // time.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds_of(settings.connect_timeout));
    if (request.timeout) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds_of(*request.timeout));
    }
    // Keeps libcurl from using signals for time-outs, which would not work in a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share.get());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps a proxy's answer to CONNECT away from `on_header_data`, where it would look like an
    // answer from the server.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(buffer_size));
    if (request.encoding == ContentEncoding::Gzip) {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
        // Also covers a server that compresses unasked: the body is handed on as it came.
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list->get());

    // Picks how libcurl frames the request. HEAD has to be announced as bodiless, or libcurl would
    // wait for a body that does not come. A GET with a body takes the last branch, as a body
    // upload under the name "GET".
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (sends_body(request)) {
            // The explicit size lets a body contain NUL bytes or be empty. libcurl does not copy
            // the data, which is fine because `request` outlives the blocking call.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        }
        // Replaces just the method word; whether a body goes out was decided above. A PUT with
        // data is sent like a POST under another name, a DELETE without data like a GET.
        if (request.method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_data);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default; without this line neither the stall time-out nor
    // `should_stop` would work.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_request_ready);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);

    auto const code = curl_easy_perform(easy);
    // The order of these checks matters. A handler's exception comes first, then a wanted stop,
    // which is no error although `code` reports one, then a stall, and only then libcurl's own
    // verdict.
    if (transfer.failure) {
        std::rethrow_exception(transfer.failure);
    }
    if (transfer.stopped) {
        return StreamEnd::Stopped;
    }
    // Once the head has been handed over, a failure belongs to the body, and the caller may
    // already have used some pieces.
    auto const stage = transfer.head_delivered ? HttpErrorStage::Body : HttpErrorStage::Send;
    if (transfer.stalled) {
        // Whole seconds, rounded down: a limit of 1500 ms is reported as "1 s".
        auto const seconds =
            std::chrono::duration_cast<std::chrono::seconds>(settings.stall_timeout);
        return std::unexpected(HttpError{HttpErrorKind::Timeout, stage,
                                         "Transfer stalled: no data moved for " +
                                             std::to_string(seconds.count()) + " s",
                                         0, static_cast<int>(code)});
    }
    if (code != CURLE_OK) {
        // The error buffer holds the detailed text, such as the host that refused. It can be
        // empty, in which case the general text for the code is used.
        std::string description{error_text.data()};
        while (!description.empty() && (description.back() == '\n' || description.back() == '\r')) {
            description.pop_back();
        }
        if (description.empty()) {
            description = curl_easy_strerror(code);
        }
        return std::unexpected(
            HttpError{kind_of(code), stage, std::move(description), 0, static_cast<int>(code)});
    }
    // No body bytes arrived, as for HEAD or an empty answer, so the head is still owed to the
    // caller.
    if (!transfer.head_delivered && !transfer.deliver_head()) {
        return StreamEnd::Stopped;
    }
    return StreamEnd::Complete;
}

std::expected<HttpResponse, HttpError> HttpClient::send(HttpRequest const& request) const {
    HttpResponse response;
    StreamHandlers handlers;
    handlers.max_piece = 512 * 1024;
    // The fields are copied because the head belongs to the `Transfer`, which is gone when
    // `stream` returns.
    handlers.on_head = [&response](HttpHead const& head) {
        response.status = head.status;
        response.reason = head.reason;
        response.headers = head.headers;
        response.url = head.url;
        return StreamStep::Continue;
    };
    handlers.on_piece = [&response](std::string_view piece) {
        response.body.append(piece);
        return StreamStep::Continue;
    };
    // On an error the part of the body read so far is discarded. Neither handler here stops, so
    // success means the whole answer was read.
    auto const outcome = stream(request, handlers);
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    return response;
}

} // namespace zarvo::net
