// The client's checks that need no server: unusable requests, header lookup, status errors.

#include "net/http_client.hpp"

#include <gtest/gtest.h>

namespace zarvo::net {
namespace {

// A test helper that returns a value cannot use ASSERT_TRUE, which needs a void function, so a
// failed creation is reported through EXPECT_TRUE. gtest evaluates the streamed error text only
// when the expectation fails, so error() is not read on a successful result.
HttpClient make_client() {
    auto client = HttpClient::create();
    EXPECT_TRUE(client.has_value()) << client.error();
    // The client sits inside the result and is not itself a local being returned, so without the
    // move this would ask for a copy.
    return std::move(*client);
}

// The agent string is also compared in the test host's log test, so a change to it has to be made
// in both places.
TEST(HttpClientSettingsTest, DefaultsAreTheLaunchersOwn) {
    auto const client = make_client();
    EXPECT_EQ(client.settings().user_agent, "ZarvoOnline-launcher/0.2.0");
    EXPECT_EQ(client.settings().connect_timeout, std::chrono::seconds{10});
    EXPECT_EQ(client.settings().stall_timeout, std::chrono::seconds{60});
}

TEST(HttpRequestTest, BuildersSetWhatTheyName) {
    auto const request = HttpRequest::get("http://127.0.0.1:1/a")
                             .with_header("Range", "bytes=0-")
                             .with_timeout(std::chrono::seconds{15})
                             .with_encoding(ContentEncoding::Identity);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "http://127.0.0.1:1/a");
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].name, "Range");
    // Fifteen seconds are compared as 15000 milliseconds; chrono converts between the units, so
    // the builder may be given either.
    EXPECT_EQ(request.timeout, std::chrono::milliseconds{15000});
    EXPECT_EQ(request.encoding, ContentEncoding::Identity);
    // A default request asks for gzip and has no timeout, which shows that the two values checked
    // above came from the builders.
    EXPECT_EQ(HttpRequest{}.encoding, ContentEncoding::Gzip);
    EXPECT_FALSE(HttpRequest{}.timeout.has_value());
}

// One request that must be refused. The name becomes the suffix of the test's name, so it has to
// be unique and made of letters and digits; description_part is searched for anywhere in the
// error's description.
struct UnusableRequest {
    char const* name;
    HttpRequest request;
    char const* description_part;
};

class UnusableRequestTest : public ::testing::TestWithParam<UnusableRequest> {};

// None of these reaches the network: each is refused before a connection is tried (port 1 on
// loopback would refuse anyway, which would show as a connection failure instead).
TEST_P(UnusableRequestTest, FailsAsRequestErrorWithoutConnecting) {
    auto const client = make_client();
    auto const result = client.send(GetParam().request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpErrorKind::Request);
    EXPECT_FALSE(result.error().is_connect());
    EXPECT_FALSE(result.error().is_timeout());
    EXPECT_NE(result.error().description.find(GetParam().description_part), std::string::npos)
        << result.error().description;
}

// Starts from a request with a usable URL and replaces just the method, so that a refusal can be
// put down to the method alone.
HttpRequest with_method(std::string method) {
    auto request = HttpRequest::get("http://127.0.0.1:1/");
    request.method = std::move(method);
    return request;
}

// Carriage return and line feed end a line in HTTP/1.1, so the two newline cases, if sent as they
// are, would start a header line of their own. The last URL has a scheme but no host after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableRequestTest,
    ::testing::Values(
        UnusableRequest{"MethodWithSpace", with_method("GE T"), "invalid HTTP method"},
        UnusableRequest{"EmptyMethod", with_method(""), "invalid HTTP method"},
        UnusableRequest{"MethodWithNewline", with_method("GET\r\nX-Evil: 1"),
                        "invalid HTTP method"},
        UnusableRequest{
            "HeaderValueWithNewline",
            HttpRequest::get("http://127.0.0.1:1/").with_header("Accept", "a\r\nX-Evil: 1"),
            "invalid value for header Accept"},
        UnusableRequest{"HeaderNameWithColon",
                        HttpRequest::get("http://127.0.0.1:1/").with_header("X:Y", "1"),
                        "invalid header name"},
        UnusableRequest{"EmptyUrl", HttpRequest::get(""), "invalid URL"},
        UnusableRequest{"UrlWithSpace", HttpRequest::get("http://127.0.0.1:1/a b"), "invalid URL"},
        UnusableRequest{"FileScheme", HttpRequest::get("file:///etc/passwd"), "file"},
        UnusableRequest{"FtpScheme", HttpRequest::get("ftp://127.0.0.1:1/x"), "ftp"},
        UnusableRequest{"NoScheme", HttpRequest::get("http://"), "URL"}),
    [](auto const& info) { return std::string{info.param.name}; });

TEST(FindHeaderTest, MatchesWithoutRegardToCaseAndTakesTheFirst) {
    std::vector<HttpHeader> const headers{
        {"Content-Type", "text/plain"}, {"X-Two", "first"}, {"x-two", "second"}};
    EXPECT_EQ(find_header(headers, "content-type"), "text/plain");
    // Both X-Two and x-two match this name, and the earlier entry wins.
    EXPECT_EQ(find_header(headers, "X-TWO"), "first");
    EXPECT_FALSE(find_header(headers, "Content-Range").has_value());
    // An empty name finds nothing; it does not fall back to the first header.
    EXPECT_FALSE(find_header(headers, "").has_value());
}

struct StatusCase {
    long status;
    bool is_error;
};

class ErrorForStatusTest : public ::testing::TestWithParam<StatusCase> {};

// The cases sit on both edges of the error range: 399 passes and 400 fails, 599 fails and 600
// passes. Redirect statuses such as 304 count as success here.
TEST_P(ErrorForStatusTest, OnlyFourAndFiveHundredsBecomeErrors) {
    HttpResponse response;
    response.status = GetParam().status;
    response.reason = "Reason";
    response.url = "http://127.0.0.1:9/manifest";
    response.body = "body";
    auto const result = error_for_status(response);
    ASSERT_EQ(result.has_value(), !GetParam().is_error);
    // A passing status hands the response on with its body. The test ends here because error() may
    // be read only when there is no value.
    if (result) {
        EXPECT_EQ(result->body, "body");
        return;
    }
    EXPECT_EQ(result.error().kind, HttpErrorKind::Status);
    EXPECT_EQ(result.error().status, GetParam().status);
    EXPECT_FALSE(result.error().is_connect());
    EXPECT_FALSE(result.error().is_timeout());
    EXPECT_EQ(result.error().description, "HTTP status " + std::to_string(GetParam().status) +
                                              " Reason for http://127.0.0.1:9/manifest");
}

INSTANTIATE_TEST_SUITE_P(Statuses, ErrorForStatusTest,
                         ::testing::Values(StatusCase{200, false}, StatusCase{204, false},
                                           StatusCase{304, false}, StatusCase{399, false},
                                           StatusCase{400, true}, StatusCase{404, true},
                                           StatusCase{416, true}, StatusCase{503, true},
                                           StatusCase{599, true}, StatusCase{600, false}));

TEST(ErrorForStatusTest, LeavesOutAnEmptyReason) {
    HttpResponse response;
    response.status = 404;
    response.url = "http://h/x";
    auto const result = error_for_status(response);
    ASSERT_FALSE(result.has_value());
    // With no reason set, a single space stands between the number and "for"; the separator goes
    // away together with the reason.
    EXPECT_EQ(result.error().description, "HTTP status 404 for http://h/x");
}

} // namespace
} // namespace zarvo::net
