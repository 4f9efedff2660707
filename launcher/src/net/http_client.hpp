#pragma once

// The launcher's one HTTP client, over libcurl. Every request blocks the calling thread.
//
// - Settings: user agent "ZarvoOnline-launcher/0.2.0", connect time-out 10 s, no overall
//   time-out (a request may set one of its own), a stall time-out (a transfer that receives or
//   sends no byte for 60 s after connecting fails as a time-out, so a dead connection cannot
//   hang a check), the system's proxy settings (libcurl's http_proxy / https_proxy /
//   all_proxy / no_proxy variables), TLS verification always on, http and https only,
//   redirects followed (at most 10).
// - Content encoding: ordinary requests ask for gzip and get the decoded body; pack and shard
//   requests use `ContentEncoding::Identity`, so their bytes and ranges are the files' own.
// - Sharing: copies of an `HttpClient` are cheap and share one pool of connections (kept alive
//   between requests), one DNS cache and one TLS session cache. Every member function is safe
//   from any thread, also on one object from several threads at once.
// - Errors: an `HttpError` tells a connection failure (`is_connect`) and a time-out
//   (`is_timeout`) from other failures and carries the client's description of what went wrong
//   (`offline_error_text` builds the page's texts from these). A status of 400-599 is an answer,
//   not an error, until the caller turns it into one with `error_for_status`.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::net {

inline constexpr std::string_view default_user_agent = "ZarvoOnline-launcher/0.2.0";

struct HttpClientSettings {
    std::string user_agent{default_user_agent};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds{10}};
    // A transfer during which no byte moves for this long, once the connection is made, fails
    // with `HttpErrorKind::Timeout`. Measured to about a second; tests set one or two seconds.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds{60}};
};

struct HttpHeader {
    std::string name;
    std::string value;
};

// Whether the client asks for a compressed answer and decodes it.
enum class ContentEncoding {
    Gzip,     // "Accept-Encoding: gzip"; the body handed back is the decoded one
    Identity, // no Accept-Encoding: the body is exactly the bytes the server sent
};

struct HttpRequest {
    std::string method{"GET"}; // any token method, extension methods too
    std::string url;
    std::vector<HttpHeader> headers; // sent in this order; a header given here replaces the
                                     // client's own of the same name (such as "Accept")
    std::string body; // sent when not empty, and always for POST (bytes, not only text); no
                      // Content-Type is added that the caller did not give
    std::optional<std::chrono::milliseconds> timeout; // whole-request limit; none by default
    ContentEncoding encoding{ContentEncoding::Gzip};

    static HttpRequest get(std::string url);
    HttpRequest&& with_header(std::string name, std::string value) &&;
    HttpRequest&& with_timeout(std::chrono::milliseconds limit) &&;
    HttpRequest&& with_encoding(ContentEncoding chosen) &&;
};

// The first value of the header `name` (compared without regard to case), if there is one.
std::optional<std::string_view> find_header(std::vector<HttpHeader> const& headers,
                                            std::string_view name);

// Status line and headers of the final answer (after redirects), in the order received.
struct HttpHead {
    long status{0};
    std::string reason;
    std::vector<HttpHeader> headers;
    std::string url; // the address that answered, after redirects

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

struct HttpResponse {
    long status{0};
    std::string reason;
    std::vector<HttpHeader> headers;
    std::string body; // whole body, decoded when the request asked for gzip
    std::string url;  // the address that answered, after redirects

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

enum class HttpErrorKind {
    Connect, // the connection could not be made: refused, unreachable, name not resolved, the
             // proxy or TLS handshake failed
    Timeout, // the connect time-out, the request's own time-out or the stall time-out elapsed
    Status,  // made by `error_for_status` from an answer of 400-599
    Request, // the request itself is unusable: bad method, header, or address
    Other,   // anything else: the connection broke, a short body, a TLS certificate refused, ...
};

// Where a transfer failed: before the answer's head arrived (sending) or while its body was read.
enum class HttpErrorStage { Send, Body };

struct HttpError {
    HttpErrorKind kind{HttpErrorKind::Other};
    HttpErrorStage stage{HttpErrorStage::Send};
    std::string description; // the client's own text, such as "Failed to connect to ..."
    long status{0};          // for `HttpErrorKind::Status`
    int curl_code{0};        // libcurl's CURLcode, 0 when the error is not libcurl's

    bool is_connect() const { return kind == HttpErrorKind::Connect; }
    bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
};

// The answer unchanged when its status is below 400 or above 599, else an `HttpError` of kind
// `Status` whose description names the status and the address, such as
// "HTTP status 404 Not Found for http://127.0.0.1:8080/manifest".
std::expected<HttpResponse, HttpError> error_for_status(HttpResponse response);

// What a streaming caller's callbacks answer.
enum class StreamStep { Continue, Stop };

// How a streamed transfer ended without an error.
enum class StreamEnd { Complete, Stopped };

struct StreamHandlers {
    // Called once, before the first piece (also when the body is empty), with the final answer's
    // status and headers. `Stop` ends the transfer without reading the body.
    std::function<StreamStep(HttpHead const&)> on_head;
    // Called for each piece of the body, at most `max_piece` bytes, in order. `Stop` ends the
    // transfer at once; the piece handed over is the last one.
    std::function<StreamStep(std::string_view piece)> on_piece;
    std::size_t max_piece{64 * 1024};
    // Optional: asked now and then during the transfer, at least about once a second also while
    // no piece arrives; true ends the transfer as `Stopped`. Lets a caller that waits on a slow
    // server still react to pause or cancel.
    std::function<bool()> should_stop;
};

// A moved-from client may only be assigned to or destroyed.
class HttpClient {
public:
    // Builds the client: libcurl is initialised once per process. Fails only when libcurl
    // cannot be initialised.
    static std::expected<HttpClient, std::string> create(HttpClientSettings settings = {});

    HttpClientSettings const& settings() const;

    // Sends the request and reads the whole answer, whatever its status.
    std::expected<HttpResponse, HttpError> send(HttpRequest const& request) const;

    // Sends the request and hands the answer to `handlers` piece by piece. An error after
    // `on_head` was called has the stage `HttpErrorStage::Body`. An exception thrown by a
    // handler ends the transfer and is rethrown here.
    std::expected<StreamEnd, HttpError> stream(HttpRequest const& request,
                                               StreamHandlers const& handlers) const;

    // Statistics of the shared pool, for tests and benchmarks.
    std::size_t idle_connection_handles() const;

    class Shared; // the pool and caches behind every copy (defined in http_client.cpp)

private:
    explicit HttpClient(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

} // namespace zarvo::net
