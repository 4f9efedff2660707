// The HTTP client against the loopback test host: statuses, headers, bodies, gzip, ranges,
// streaming, failures as the page's texts need them, shared connections and threads.

#include "net/http_client.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zarvo::net {
namespace {

using zarvo::testing::ClosedPort;
using zarvo::testing::Fault;
using zarvo::testing::TempFolder;
using zarvo::testing::TestHost;

// Makes test bytes from a 32-bit generator whose unsigned arithmetic wraps by definition. The same
// size and seed give the same bytes, so a test can rebuild what it sent. The top eight bits are
// used because the low bits of such a generator repeat after short periods, and a misplaced range
// could then look right.
std::string pattern_bytes(std::size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Compresses the text in a single deflate call. This works only because the output buffer is large
// enough for the worst case; otherwise Z_FINISH would not return Z_STREAM_END.
std::string gzip_of(std::string const& text) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place
    // of its own format.
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // Asked for after deflateInit2, so that the bound fits the settings of this stream.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    // The cast is needed because next_in may be declared without const; deflate only reads from
    // it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A folder of files served by a started host under "/desktop", and one client with a short
// stall time-out.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Proxy variables of the machine could lead requests for the loopback host elsewhere, so
        // they go before the client is made.
        zarvo::testing::clear_proxy_environment();
        std::filesystem::create_directories(root_ / "packs");
        // 300 * 1024 + 17 is 307217 bytes, which is no multiple of 4096 or 1000, so streaming in
        // such pieces ends with a short one. The constant pack_size further down must stay equal
        // to this size.
        pack_ = pattern_bytes(300 * 1024 + 17);
        write_file("packs/a.zop", pack_);
        write_file("latest.json", R"({"seq":3})");
        host_ = std::make_unique<TestHost>(root_, "/desktop");
        host_->start();
        HttpClientSettings settings;
        // The faults in the stall tests last 20 seconds, so a limit of one second tells a time-out
        // from a host that simply went on.
        settings.stall_timeout = std::chrono::seconds{1};
        auto client = HttpClient::create(settings);
        // A fatal failure in SetUp makes gtest skip the test body, so test bodies can use client()
        // without checking it.
        ASSERT_TRUE(client.has_value()) << client.error();
        client_.emplace(std::move(*client));
    }

    void TearDown() override {
        // The client goes before the host, the reverse of the order in which they were made.
        client_.reset();
        host_.reset();
    }

    // The path is relative to root_, and its folder must exist already, since ofstream creates
    // files but not folders. An existing file is replaced.
    void write_file(std::string const& relative, std::string const& bytes) {
        std::ofstream out(root_ / relative, std::ios::binary);
        out << bytes;
    }

    HttpClient& client() { return *client_; }
    TestHost& host() { return *host_; }

    // Must stay above root_, whose initialiser reads it: members are initialised in the order of
    // declaration. Being first, it is also destroyed last, after the host that serves from it.
    TempFolder folder_;
    std::filesystem::path const root_ = folder_.path();
    std::string pack_;
    std::unique_ptr<TestHost> host_;
    // Empty until SetUp has made the client, because HttpClient::create can fail. client()
    // dereferences it unchecked, so it may be used only between SetUp and TearDown.
    std::optional<HttpClient> client_;
};

struct StatusCase {
    int status;
    char const* body;
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside the one from HttpClientTest.
class HttpStatusTest : public HttpClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HttpStatusTest, AnswersEveryStatusWithItsBodyAndHeaders) {
    auto const [status, body] = GetParam();
    // The status and the body pointer are captured by value, so the handler does not depend on the
    // locals of this test. The route lies directly under the origin, outside the "/desktop" prefix
    // of the files.
    host().route("/answer", [status, body](httplib::Request const&, httplib::Response& response) {
        response.status = status;
        response.set_header("X-Answer", "yes");
        response.set_content(body, "application/json");
    });
    auto const response = client().send(HttpRequest::get(host().origin() + "/answer"));
    // A 404 or 503 is still an answer, so the result holds a value. An error here would mean that
    // no complete answer came; error_for_status is the step that turns a status into an error.
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, body);
    // Sent as "X-Answer" and looked up in lower case: header names match whatever their case.
    EXPECT_EQ(response->header("x-answer"), "yes");
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    EXPECT_EQ(response->url, host().origin() + "/answer");
}

INSTANTIATE_TEST_SUITE_P(Statuses, HttpStatusTest,
                         ::testing::Values(StatusCase{200, R"({"ok":true})"},
                                           StatusCase{201, "made"},
                                           StatusCase{404, R"({"error":"missing"})"},
                                           StatusCase{416, "no range"}, StatusCase{500, "broken"},
                                           StatusCase{503, "busy"}));

TEST_F(HttpClientTest, NoContentHasAnEmptyBody) {
    host().route("/empty", [](httplib::Request const&, httplib::Response& response) {
        response.status = 204;
    });
    // A 204 never has a body, so the request must end at the head and not wait for more.
    auto const response = client().send(HttpRequest::get(host().origin() + "/empty"));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 204);
    EXPECT_TRUE(response->body.empty());
}

TEST_F(HttpClientTest, SendsUserAgentAndHeadersInOrder) {
    auto request = HttpRequest::get(host().url_of("latest.json"))
                       .with_header("Origin", "https://www.zarvoonline.test")
                       .with_header("Accept", "application/json");
    auto const response = client().send(request);
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"seq":3})");
    // The log is read by header name, which cannot show the order. The order on the wire is
    // checked by SendsHeadersInOrderWithEmptyValues through the raw server.
    auto const log = host().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/desktop/latest.json");
    EXPECT_EQ(log[0].header("User-Agent"), "ZarvoOnline-launcher/0.2.0");
    EXPECT_EQ(log[0].header("Origin"), "https://www.zarvoonline.test");
    EXPECT_EQ(log[0].header("Accept"), "application/json"); // replaces the client's "*/*"
    EXPECT_FALSE(log[0].header("Expect").has_value());
}

// Accepts one connection on 127.0.0.1, keeps the request's head as it came over the wire and
// sends the given answer bytes, then closes. For what httplib cannot show or send: headers with
// empty values (it drops them), interim answers, folded header lines.
class RawOneShotServer {
public:
    explicit RawOneShotServer(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the system picks a free one. getsockname then writes the
        // chosen port back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Listening starts before the constructor returns, so a client that connects at once waits
        // in the queue even if the thread has not reached accept yet.
        EXPECT_EQ(::listen(listener_, 1), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the listener is ready and the members that serve() uses are
        // initialised.
        thread_ = std::thread([this] { serve(); });
    }
    // Waits for serve() to end before closing the listener it uses. accept has no time limit, so
    // each server needs one connection, or this join does not return.
    ~RawOneShotServer() {
        thread_.join();
        ::close(listener_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Gives the request's head once serve() has ended. The join also makes the read of head_ free
    // of a race, since the other thread wrote it.
    std::string head() {
        thread_.join();
        // An empty thread takes the place of the joined one, so that the destructor, or a second
        // call, has something to join. Joining a thread twice would throw.
        thread_ = std::thread([] {});
        return head_;
    }

private:
    void serve() {
        int const connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        char buffer[4096];
        // The head may arrive in several parts and the blank line may be split between two of
        // them, so the search runs over all bytes so far, not just the latest part.
        while (head_.find("\r\n\r\n") == std::string::npos) {
            auto const got = ::recv(connection, buffer, sizeof buffer, 0);
            // 0 means the client closed its side and a negative value is an error. In both cases
            // the loop ends and the answer is still tried.
            if (got <= 0) {
                break;
            }
            head_.append(buffer, static_cast<std::size_t>(got));
        }
        // Without MSG_NOSIGNAL, a client that has already gone could end the whole test process
        // with SIGPIPE. The result is ignored because the client's side shows whether the answer
        // came.
        static_cast<void>(::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL));
        ::close(connection);
    }

    std::string answer_;
    int listener_{-1};
    int port_{0};
    std::thread thread_;
    std::string head_;
};

TEST(HttpWireTest, SendsHeadersInOrderWithEmptyValues) {
    zarvo::testing::clear_proxy_environment();
    RawOneShotServer server;
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    auto const response = client->send(HttpRequest::get(server.origin() + "/x")
                                           .with_header("Origin", "https://www.zarvoonline.test")
                                           .with_header("Accept", "application/json")
                                           .with_header("X-Empty", "")
                                           .with_header("Range", "bytes=0-9"));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    auto const head = server.head();
    EXPECT_TRUE(head.starts_with("GET /x HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("User-Agent: ZarvoOnline-launcher/0.2.0\r\n"), std::string::npos) << head;
    // One unbroken text, so it checks the order and also that nothing was put in between.
    // "X-Empty:" must keep its place: libcurl reads a header given as a name and a bare colon as a
    // wish to leave it out, so an empty value needs special treatment.
    EXPECT_NE(head.find("Origin: https://www.zarvoonline.test\r\nAccept: application/json\r\n"
                        "X-Empty:\r\nRange: bytes=0-9\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("Accept: */*"), std::string::npos) << head;
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
}

struct MethodCase {
    char const* method;
    char const* body;
};

class HttpMethodTest : public HttpClientTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(HttpMethodTest, SendsMethodAndBodyAsGiven) {
    auto const [method, body] = GetParam();
    // The reply repeats what the host understood: POST with "a=1&b=2" comes back as
    // "POST:a=1&b=2", and DELETE without a body as "DELETE:". The log below confirms the same from
    // the host's side.
    host().route("/echo", [](httplib::Request const& request, httplib::Response& response) {
        response.set_content(request.method + ":" + request.body, "text/plain");
    });
    HttpRequest request;
    request.method = method;
    request.url = host().origin() + "/echo";
    request.body = std::string{body};
    auto const response = client().send(request);
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, std::string{method} + ":" + body);
    auto const log = host().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, method);
    EXPECT_EQ(log[0].body, body);
    // A body goes out as given, not labelled as a form the caller never chose.
    EXPECT_FALSE(log[0].header("Content-Type").has_value());
}

// The POST cases matter for the label check, because libcurl by itself marks a POST body as a
// URL-encoded form. "a=1&b=2" even looks like one.
INSTANTIATE_TEST_SUITE_P(Methods, HttpMethodTest,
                         ::testing::Values(MethodCase{"GET", ""}, MethodCase{"POST", ""},
                                           MethodCase{"POST", "a=1&b=2"},
                                           MethodCase{"PUT", "{\"x\":1}"},
                                           MethodCase{"PATCH", "patch"}, MethodCase{"DELETE", ""},
                                           MethodCase{"OPTIONS", ""}));

TEST_F(HttpClientTest, PostsBinaryBodyWithChosenType) {
    // The length 5 is spelled out because the literal holds a zero byte; without it the string
    // would end after "a". With the pattern the body has 70005 bytes, so a length taken by strlen
    // would show at once.
    std::string const body = std::string{"a\0b\r\n", 5} + pattern_bytes(70000);
    host().route("/upload", [](httplib::Request const& request, httplib::Response& response) {
        response.set_content(std::to_string(request.body.size()), "text/plain");
    });
    HttpRequest request;
    request.method = "POST";
    request.url = host().origin() + "/upload";
    // Given in lower case and found below as "Content-Type". The caller's own type must arrive
    // unchanged.
    request.headers.push_back({"content-type", "application/octet-stream"});
    request.body = body;
    auto const response = client().send(request);
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->body, std::to_string(body.size()));
    auto const log = host().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body, body);
    EXPECT_EQ(log[0].header("Content-Type"), "application/octet-stream");
}

TEST_F(HttpClientTest, HeadGivesStatusAndHeadersWithoutBody) {
    HttpRequest request = HttpRequest::get(host().url_of("packs/a.zop"));
    // The answer to HEAD names the length that a GET would bring, here 307217, but sends no bytes.
    // A client that took the length at its word would wait for a body that never comes.
    request.method = "HEAD";
    auto const response = client().send(request);
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Length"), std::to_string(pack_.size()));
    EXPECT_TRUE(response->body.empty());
}

TEST(HttpWireTest, InterimAnswerIsNotTheHead) {
    zarvo::testing::clear_proxy_environment();
    // Two heads in one answer. The 100 is only an interim one, so its X-Interim must not be mixed
    // into the headers of the final 200.
    RawOneShotServer server{"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: 2\r\n\r\nok"};
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    auto const response = client->send(HttpRequest::get(server.origin() + "/"));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->reason, "OK");
    EXPECT_EQ(response->body, "ok");
    EXPECT_EQ(response->header("X-Final"), "2");
    EXPECT_FALSE(response->header("X-Interim").has_value());
}

TEST(HttpWireTest, ReadsFoldedHeadersAndStatusWithoutReason) {
    zarvo::testing::clear_proxy_environment();
    // A line that starts with white space continues the header above it, so "first" and "  second"
    // become "first second" with a single space. The status line has no reason text, which must
    // give an empty reason and not a failure.
    RawOneShotServer server{"HTTP/1.1 404\r\nContent-Length: 0\r\nX-Long: first\r\n"
                            "  second\r\nX-Spaced:   padded  \r\n\r\n"};
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    auto const response = client->send(HttpRequest::get(server.origin() + "/x"));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->reason, "");
    EXPECT_EQ(response->header("X-Long"), "first second");
    EXPECT_EQ(response->header("X-Spaced"), "padded");
    // The result holds a value only for a status that is no error. With an empty reason the text
    // goes straight from the number to "for" and the address.
    auto const error = error_for_status(*response);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().description, "HTTP status 404 for " + server.origin() + "/x");
}

TEST(HttpWireTest, AnswerThatIsNotHttpIsAnError) {
    zarvo::testing::clear_proxy_environment();
    // There is no status line at all. The bytes must not be handed over as the body of some
    // successful answer.
    RawOneShotServer server{"garbage\r\n\r\n"};
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    auto const response = client->send(HttpRequest::get(server.origin() + "/"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
    EXPECT_FALSE(response.error().description.empty());
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeIsNotFollowed) {
    host().route("/to-file", [](httplib::Request const&, httplib::Response& response) {
        // This file usually exists on Linux, so a client that followed the redirect could well
        // succeed. The failure must come from the scheme, which the description has to name.
        response.set_redirect("file:///etc/hostname");
    });
    auto const response = client().send(HttpRequest::get(host().origin() + "/to-file"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
    EXPECT_NE(response.error().description.find("file"), std::string::npos)
        << response.error().description;
}

TEST_F(HttpClientTest, FollowsRedirects) {
    host().route("/moved", [this](httplib::Request const&, httplib::Response& response) {
        response.set_redirect(host().url_of("latest.json"));
    });
    auto const response = client().send(HttpRequest::get(host().origin() + "/moved"));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"seq":3})");
    // The address is the one that answered in the end, not the one asked for.
    EXPECT_EQ(response->url, host().url_of("latest.json"));
    EXPECT_FALSE(response->header("Location").has_value()); // only the final answer's headers
    // One request for "/moved" and one for the file it points to.
    EXPECT_EQ(host().request_count(), 2u);
}

// The answer is gzip on the wire whatever was asked, so that decoding shows in the body.
class HttpGzipTest : public HttpClientTest {
protected:
    void SetUp() override {
        // Must come first, because host() is valid only after the base class has made it.
        HttpClientTest::SetUp();
        // Twenty thousand equal letters shrink to a small fraction, so decoded and encoded bodies
        // cannot be confused.
        text_ = std::string(20000, 'z') + "end";
        host().route("/news.json", [this](httplib::Request const&, httplib::Response& response) {
            response.set_header("Content-Encoding", "gzip");
            // Compressed anew for each request, on the host's side. text_ must therefore not
            // change after SetUp.
            response.set_content(gzip_of(text_), "application/octet-stream");
        });
    }
    std::string text_;
};

TEST_F(HttpGzipTest, OrdinaryRequestAsksForGzipAndGetsTheDecodedBody) {
    auto const response = client().send(HttpRequest::get(host().origin() + "/news.json"));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    // Compared inside EXPECT_TRUE, so a failure does not print twenty thousand characters.
    EXPECT_TRUE(response->body == text_);
    auto const log = host().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Accept-Encoding"), "gzip");
}

TEST_F(HttpGzipTest, IdentityRequestAsksForNoEncodingAndGetsTheBytesSent) {
    auto const response = client().send(
        HttpRequest::get(host().origin() + "/news.json").with_encoding(ContentEncoding::Identity));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    // Compressing the text a second time gives the same bytes, since zlib's default gzip header
    // carries no time of its own. The Content-Encoding header is still there, but the client must
    // leave the body alone.
    EXPECT_TRUE(response->body == gzip_of(text_));
    auto const log = host().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].header("Accept-Encoding").has_value());
}

// One range request and its expected result: first and length name the part of the pack that must
// come back. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique.
struct RangeCase {
    char const* name;
    std::string range; // "" for none
    int status;
    std::size_t first;
    std::size_t length;
};

class HttpRangeTest : public HttpClientTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(HttpRangeTest, ReadsTheBytesOfTheRangeExactly) {
    auto const& range_case = GetParam();
    auto request =
        HttpRequest::get(host().url_of("packs/a.zop")).with_encoding(ContentEncoding::Identity);
    // The "Whole" case sends no Range header at all, which differs from sending an empty one.
    if (!range_case.range.empty()) {
        request.headers.push_back({"Range", range_case.range});
    }
    auto const response = client().send(request);
    ASSERT_TRUE(response.has_value()) << response.error().description;
    ASSERT_EQ(response->status, range_case.status);
    EXPECT_TRUE(response->body == pack_.substr(range_case.first, range_case.length));
    // The end in Content-Range is inclusive, hence the - 1: 65530 with length 65551 gives "bytes
    // 65530-131080/307217". A plain 200 carries no such header.
    if (range_case.status == 206) {
        EXPECT_EQ(response->header("Content-Range"),
                  "bytes " + std::to_string(range_case.first) + "-" +
                      std::to_string(range_case.first + range_case.length - 1) + "/" +
                      std::to_string(pack_.size()));
    }
}

// Repeats the size that SetUp gives pack_, because the cases below are built before any fixture
// exists.
constexpr std::size_t pack_size = 300 * 1024 + 17;

// "Closed" spans the 64 KiB marks at 65536 and 131072. "EndPastFile" is cut at the end of the file
// and leaves 217 bytes. "Suffix" counts from the end, so it starts at 307117. A suffix longer than
// the file gives all of it, still with status 206.
INSTANTIATE_TEST_SUITE_P(
    Ranges, HttpRangeTest,
    ::testing::Values(RangeCase{"Whole", "", 200, 0, pack_size},
                      RangeCase{"OpenEnded", "bytes=1000-", 206, 1000, pack_size - 1000},
                      RangeCase{"Closed", "bytes=65530-131080", 206, 65530, 65551},
                      RangeCase{"OneByte", "bytes=5-5", 206, 5, 1},
                      RangeCase{"LastByte", "bytes=" + std::to_string(pack_size - 1) + "-", 206,
                                pack_size - 1, 1},
                      RangeCase{"EndPastFile", "bytes=307000-999999", 206, 307000,
                                pack_size - 307000},
                      RangeCase{"Suffix", "bytes=-100", 206, pack_size - 100, 100},
                      RangeCase{"SuffixLongerThanFile", "bytes=-999999", 206, 0, pack_size}),
    [](auto const& info) { return std::string{info.param.name}; });

TEST_F(HttpClientTest, RangeAtTheEndIsUnsatisfiable) {
    auto const response =
        client().send(HttpRequest::get(host().url_of("packs/a.zop"))
                          .with_header("Range", "bytes=" + std::to_string(pack_.size()) + "-")
                          .with_encoding(ContentEncoding::Identity));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 416);
    EXPECT_EQ(response->header("Content-Range"), "bytes */" + std::to_string(pack_.size()));
}

TEST_F(HttpClientTest, StreamsPiecesNoLargerThanAskedInOrder) {
    std::string received;
    std::size_t largest = 0;
    std::size_t pieces = 0;
    long head_status = 0;
    std::size_t pieces_before_head = 0;
    StreamHandlers handlers;
    handlers.max_piece = 4096;
    handlers.on_head = [&](HttpHead const& head) {
        head_status = head.status;
        // Notes how many pieces had come when the head arrived; 0 proves that the head is reported
        // first.
        pieces_before_head = pieces;
        return StreamStep::Continue;
    };
    handlers.on_piece = [&](std::string_view piece) {
        received.append(piece);
        largest = std::max(largest, piece.size());
        ++pieces;
        return StreamStep::Continue;
    };
    auto const end = client().stream(
        HttpRequest::get(host().url_of("packs/a.zop")).with_encoding(ContentEncoding::Identity),
        handlers);
    ASSERT_TRUE(end.has_value()) << end.error().description;
    EXPECT_EQ(*end, StreamEnd::Complete);
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(pieces_before_head, 0u);
    EXPECT_TRUE(received == pack_);
    EXPECT_LE(largest, 4096u);
    // 307217 bytes make 75 full pieces of 4096 and a rest of 17.
    EXPECT_GE(pieces, pack_.size() / 4096);
}

TEST_F(HttpClientTest, StreamStopsWhenThePieceHandlerSaysSo) {
    std::size_t received = 0;
    StreamHandlers handlers;
    // Three pieces of 1000 bytes reach the limit. No piece may follow a Stop, not even one already
    // received from the network, so the count must end at exactly 3000.
    handlers.max_piece = 1000;
    handlers.on_piece = [&](std::string_view piece) {
        received += piece.size();
        return received >= 3000 ? StreamStep::Stop : StreamStep::Continue;
    };
    auto const end = client().stream(HttpRequest::get(host().url_of("packs/a.zop")), handlers);
    ASSERT_TRUE(end.has_value()) << end.error().description;
    // Stopping on request is an ordinary end and not an error.
    EXPECT_EQ(*end, StreamEnd::Stopped);
    EXPECT_EQ(received, 3000u);
    // The handle goes back to the pool and serves the next request.
    auto const next = client().send(HttpRequest::get(host().url_of("latest.json")));
    ASSERT_TRUE(next.has_value()) << next.error().description;
    EXPECT_EQ(next->body, R"({"seq":3})");
}

TEST_F(HttpClientTest, StreamStopsAtTheHeadWithoutReadingTheBody) {
    host().set_fault("packs/a.zop", Fault{.status = 503});
    long status = 0;
    bool got_piece = false;
    StreamHandlers handlers;
    handlers.on_head = [&](HttpHead const& head) {
        status = head.status;
        // Lets a caller turn down a bad status before any byte of the error page reaches its piece
        // handler.
        return StreamStep::Stop;
    };
    handlers.on_piece = [&](std::string_view) {
        got_piece = true;
        return StreamStep::Continue;
    };
    auto const end = client().stream(HttpRequest::get(host().url_of("packs/a.zop")), handlers);
    ASSERT_TRUE(end.has_value()) << end.error().description;
    EXPECT_EQ(*end, StreamEnd::Stopped);
    EXPECT_EQ(status, 503);
    EXPECT_FALSE(got_piece);
}

TEST_F(HttpClientTest, StreamHeadComesAlsoForAnEmptyBody) {
    // With an empty file no piece ever comes, so a client that reported the head together with the
    // first piece would never report it.
    write_file("packs/empty.zop", "");
    int heads = 0;
    StreamHandlers handlers;
    handlers.on_head = [&](HttpHead const& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        return StreamStep::Continue;
    };
    auto const end = client().stream(HttpRequest::get(host().url_of("packs/empty.zop")), handlers);
    ASSERT_TRUE(end.has_value()) << end.error().description;
    EXPECT_EQ(*end, StreamEnd::Complete);
    EXPECT_EQ(heads, 1);
}

TEST_F(HttpClientTest, StreamHeadOfRangedAnswerCarriesContentRange) {
    std::optional<std::string> content_range;
    std::string received;
    StreamHandlers handlers;
    handlers.on_head = [&](HttpHead const& head) {
        EXPECT_EQ(head.status, 206);
        if (auto const value = head.header("content-range")) {
            // Copied into a string of its own, because it is compared only after the stream has
            // ended.
            content_range = std::string{*value};
        }
        return StreamStep::Continue;
    };
    handlers.on_piece = [&](std::string_view piece) {
        received.append(piece);
        return StreamStep::Continue;
    };
    auto const end = client().stream(HttpRequest::get(host().url_of("packs/a.zop"))
                                         .with_header("Range", "bytes=1000-")
                                         .with_encoding(ContentEncoding::Identity),
                                     handlers);
    ASSERT_TRUE(end.has_value()) << end.error().description;
    // The last index is one less than the size: "bytes 1000-307216/307217".
    EXPECT_EQ(content_range, "bytes 1000-" + std::to_string(pack_.size() - 1) + "/" +
                                 std::to_string(pack_.size()));
    EXPECT_TRUE(received == pack_.substr(1000));
}

TEST_F(HttpClientTest, ExceptionFromHandlerIsRethrownAndTheClientGoesOn) {
    StreamHandlers handlers;
    // Thrown in the middle of a transfer. The exception must come out of stream() with its type
    // kept, not turned into an HttpError.
    handlers.on_piece = [](std::string_view) -> StreamStep { throw std::runtime_error("disk"); };
    EXPECT_THROW(static_cast<void>(
                     client().stream(HttpRequest::get(host().url_of("packs/a.zop")), handlers)),
                 std::runtime_error);
    // A request after the failure shows that the broken-off transfer left the client usable.
    auto const next = client().send(HttpRequest::get(host().url_of("latest.json")));
    ASSERT_TRUE(next.has_value()) << next.error().description;
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectionFailure) {
    ClosedPort closed;
    auto const result = client().send(HttpRequest::get(closed.origin() + "/latest.json"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_connect());
    EXPECT_FALSE(result.error().is_timeout());
    // Send covers everything up to the head of the answer; Body is for failures after it.
    EXPECT_EQ(result.error().stage, HttpErrorStage::Send);
    // curl's own text, which names where it tried to connect.
    EXPECT_NE(result.error().description.find(std::to_string(closed.port())), std::string::npos)
        << result.error().description;
}

TEST_F(HttpClientTest, StoppedHostIsAConnectionFailure) {
    // Taken while the host still runs, so the address is that of a port which was open a moment
    // ago.
    auto const url = host().url_of("latest.json");
    host().stop();
    auto const result = client().send(HttpRequest::get(url));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_connect());
}

TEST_F(HttpClientTest, StalledBodyFailsAsTimeOutAfterTheStallTime) {
    // The host sends 70000 bytes and then falls silent for far longer than the client's one
    // second.
    host().set_fault("packs/a.zop", Fault{.stall = std::chrono::seconds{20}, .stall_after = 70000});
    std::size_t received = 0;
    StreamHandlers handlers;
    handlers.on_piece = [&](std::string_view piece) {
        received += piece.size();
        return StreamStep::Continue;
    };
    auto const started = std::chrono::steady_clock::now();
    auto const end = client().stream(HttpRequest::get(host().url_of("packs/a.zop")), handlers);
    auto const waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().is_timeout());
    EXPECT_FALSE(end.error().is_connect());
    // The head had arrived before the silence, so the failure belongs to the body.
    EXPECT_EQ(end.error().stage, HttpErrorStage::Body);
    // What came before the stall must have reached the handler in full, so that a download can go
    // on from there.
    EXPECT_EQ(received, 70000u);
    EXPECT_NE(end.error().description.find("no data"), std::string::npos)
        << end.error().description;
    // Cut after about the one-second stall time (measured to about a second), long before the
    // host would go on; stopping the host ends its stall.
    EXPECT_GE(waited, std::chrono::milliseconds{900});
    EXPECT_LT(waited, std::chrono::seconds{10});
}

TEST_F(HttpClientTest, ServerThatNeverAnswersFailsAsTimeOutBeforeTheHead) {
    // Here the silence comes before the head. The same stall limit applies, but the stage is Send
    // and the head handler must not run.
    host().set_fault("latest.json", Fault{.delay = std::chrono::seconds{20}});
    bool got_head = false;
    StreamHandlers handlers;
    handlers.on_head = [&](HttpHead const&) {
        got_head = true;
        return StreamStep::Continue;
    };
    auto const started = std::chrono::steady_clock::now();
    auto const end = client().stream(HttpRequest::get(host().url_of("latest.json")), handlers);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().is_timeout());
    EXPECT_EQ(end.error().stage, HttpErrorStage::Send);
    EXPECT_FALSE(got_head);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{10});
}

TEST_F(HttpClientTest, RequestTimeOutLimitsTheWholeRequest) {
    host().set_bandwidth(100 * 1024); // about three seconds for the pack, with bytes flowing
    // Bytes keep flowing, so the stall limit of one second does not apply and only the limit of
    // 400 milliseconds for the whole request can end it.
    auto const result = client().send(HttpRequest::get(host().url_of("packs/a.zop"))
                                          .with_timeout(std::chrono::milliseconds{400}));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_timeout());
    // A different text from the "no data" of a stall, though is_timeout() holds for both.
    EXPECT_NE(result.error().description.find("timed out"), std::string::npos)
        << result.error().description;
}

TEST_F(HttpClientTest, CutConnectionIsAnErrorOfTheBody) {
    // The connection closes after 100000 of 307217 bytes. The missing rest must show as an error,
    // not as a shorter file that counts as complete.
    host().set_fault("packs/a.zop", Fault{.cut_after = 100000});
    std::size_t received = 0;
    StreamHandlers handlers;
    handlers.on_piece = [&](std::string_view piece) {
        received += piece.size();
        return StreamStep::Continue;
    };
    auto const end = client().stream(HttpRequest::get(host().url_of("packs/a.zop")), handlers);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, HttpErrorKind::Other);
    EXPECT_EQ(end.error().stage, HttpErrorStage::Body);
    // The bytes before the cut are still handed over.
    EXPECT_EQ(received, 100000u);
    EXPECT_FALSE(end.error().description.empty());
}

TEST_F(HttpClientTest, CutBeforeAnyBodyByteIsStillAnError) {
    // A cut at 0 is a cut too. If it passed as a success, the caller would take the pack for an
    // empty file.
    host().set_fault("packs/a.zop", Fault{.cut_after = 0});
    auto const result = client().send(HttpRequest::get(host().url_of("packs/a.zop")));
    ASSERT_FALSE(result.has_value());
    // The host was reached and did answer in time, so neither of these kinds may be reported.
    EXPECT_FALSE(result.error().is_connect());
    EXPECT_FALSE(result.error().is_timeout());
}

TEST_F(HttpClientTest, ShouldStopEndsAWaitForASlowServer) {
    host().set_fault("packs/a.zop", Fault{.stall = std::chrono::seconds{20}, .stall_after = 1000});
    HttpClientSettings settings;
    // Longer than the host's stall of 20 seconds, so a time-out cannot be what ends this request.
    settings.stall_timeout = std::chrono::seconds{30};
    auto patient = HttpClient::create(settings);
    ASSERT_TRUE(patient.has_value());
    std::atomic<bool> stop{false};
    StreamHandlers handlers;
    handlers.on_piece = [&](std::string_view) {
        stop = true; // as a pause would, while the server then stalls
        // The piece handler goes on saying Continue, so the stop can come only from should_stop,
        // which has to be asked even while no data arrives.
        return StreamStep::Continue;
    };
    handlers.should_stop = [&] { return stop.load(); };
    auto const end = patient->stream(HttpRequest::get(host().url_of("packs/a.zop")), handlers);
    ASSERT_TRUE(end.has_value()) << end.error().description;
    EXPECT_EQ(*end, StreamEnd::Stopped);
}

TEST_F(HttpClientTest, GoesThroughTheProxyOfTheEnvironment) {
    // The host stands in for a proxy: the request reaches it in absolute form, for a host name
    // that this machine could not even resolve.
    zarvo::testing::ScopedEnvironment proxy("http_proxy", host().origin());
    auto const response =
        client().send(HttpRequest::get("http://content.zarvoonline.test/desktop/latest.json"));
    // Taken away before the checks, since a failed ASSERT leaves the test at once.
    proxy.set("http_proxy", std::nullopt);
    ASSERT_TRUE(response.has_value()) << response.error().description;
    // The host knows no such path and answers 404. What counts is the log, which shows that the
    // request came here in the form used for proxies.
    EXPECT_EQ(response->status, 404);
    auto const log = host().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "http://content.zarvoonline.test/desktop/latest.json");
    EXPECT_EQ(log[0].header("Host"), "content.zarvoonline.test");
}

TEST_F(HttpClientTest, NoProxyListBypassesTheProxy) {
    // Nothing listens on this port, so a request that went through the proxy would fail. The 200
    // below proves the direct way.
    ClosedPort dead_proxy;
    zarvo::testing::ScopedEnvironment proxy("http_proxy", dead_proxy.origin());
    proxy.set("no_proxy", "127.0.0.1");
    auto const response = client().send(HttpRequest::get(host().url_of("latest.json")));
    proxy.set("http_proxy", std::nullopt);
    proxy.set("no_proxy", std::nullopt);
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 200);
}

TEST_F(HttpClientTest, CopiesShareOneConnectionForSequentialRequests) {
    HttpClient copy = client();
    for (int round = 0; round < 6; ++round) {
        // The original and the copy take turns. Because no two requests overlap, one connection
        // and one idle handle must be enough for all six.
        auto const& which = round % 2 == 0 ? client() : copy;
        auto const response = which.send(HttpRequest::get(host().url_of("latest.json")));
        ASSERT_TRUE(response.has_value()) << response.error().description;
        EXPECT_EQ(response->status, 200);
    }
    EXPECT_EQ(host().request_count("latest.json"), 6u);
    EXPECT_EQ(host().connection_count(), 1u);
    EXPECT_EQ(copy.idle_connection_handles(), 1u);
}

TEST_F(HttpClientTest, ManyThreadsShareTheClient) {
    constexpr int threads = 8;
    constexpr int rounds = 15;
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int index = 0; index < threads; ++index) {
        // The copy is made on this thread, while the vector is being filled, and each worker then
        // owns its own. index is captured by value because it changes with the loop; the counters
        // captured by reference outlive the workers, which are joined below.
        workers.emplace_back([&, copy = client(), index] {
            for (int round = 0; round < rounds; ++round) {
                auto request = HttpRequest::get(host().url_of("packs/a.zop"))
                                   .with_encoding(ContentEncoding::Identity);
                // Each thread and round has its own start: thread 3 in round 4 begins at 3004. If
                // two threads got each other's answers, the bytes would not match. The last range
                // ends at 7014 + 4999 = 12013, well inside the pack.
                std::size_t const first = static_cast<std::size_t>(index * 1000 + round);
                request.headers.push_back({"Range", "bytes=" + std::to_string(first) + "-" +
                                                        std::to_string(first + 4999)});
                auto const response = copy.send(request);
                if (response && response->status == 206 &&
                    response->body == pack_.substr(first, 5000)) {
                    ++good;
                } else if (!response) {
                    ADD_FAILURE() << response.error().description;
                } else {
                    ADD_FAILURE() << response->status << " " << response->body.size();
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // 8 threads with 15 rounds each make 120 good answers.
    EXPECT_EQ(good.load(), threads * rounds);
    // A thread has one request open at a time, so more than eight handles or connections would
    // mean that they were not being reused.
    EXPECT_LE(client().idle_connection_handles(), static_cast<std::size_t>(threads));
    EXPECT_LE(host().connection_count(), static_cast<std::size_t>(threads));
}

} // namespace
} // namespace zarvo::net

namespace zarvo::net {
namespace {

// An https server on 127.0.0.1 with a certificate made for the test, which no system store
// trusts: the client must refuse it.
TEST(HttpTlsTest, UntrustedCertificateIsRefusedAndIsNotOffline) {
    zarvo::testing::clear_proxy_environment();
    // Must live as long as the server, because it owns the folder with the key and the
    // certificate.
    zarvo::testing::TempFolder scratch;
    auto const& folder = scratch.path();
    auto const key = folder / "key.pem";
    auto const certificate = folder / "cert.pem";
    // Makes a self-signed certificate with the openssl program, which must be on the path. -nodes
    // leaves the key without a pass phrase, so the server can load it unattended. The quotes keep
    // a path with spaces in one piece.
    auto const command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-keyout '" +
                         key.string() + "' -out '" + certificate.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    httplib::SSLServer server{certificate.c_str(), key.c_str()};
    ASSERT_TRUE(server.is_valid());
    server.Get("/", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("secret", "text/plain");
    });
    // Bound before the thread starts, so the port is known here and the request can name it.
    int const port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    // Waits for the accept loop, so that both the request and the later stop() meet a running
    // server.
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }

    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    auto const response =
        client->send(HttpRequest::get("https://127.0.0.1:" + std::to_string(port) + "/"));
    // Stopped and joined before the checks below: a failed ASSERT returns at once, and destroying
    // a thread that is still joinable would end the whole process.
    server.stop();
    thread.join();

    ASSERT_FALSE(response.has_value());
    // Not Connect, so that a certificate problem is not reported as being offline. The description
    // has to name the certificate.
    EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
    EXPECT_NE(response.error().description.find("certificate"), std::string::npos)
        << response.error().description;
}

} // namespace
} // namespace zarvo::net
