// The loopback content host itself: what it serves, its ranges, its faults and its log, as the
// patch run's tests rely on them.

#include "net/http_client.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace zarvo::testing {
namespace {

using net::ContentEncoding;
using net::HttpClient;
using net::HttpRequest;
using net::HttpResponse;

// Gives each test its own folder, running host and client, so faults, logs and kept connections do
// not carry over from one test to the next.
class TestHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // libcurl can take a proxy from environment variables, and one set on the machine could
        // come between the client and the loopback host.
        clear_proxy_environment();
        std::filesystem::create_directories(root_ / "packs");
        // Byte i is the letter at i % 26, so byte 10 is 'k' and the range 10-19 reads
        // "klmnopqrst". A slice taken from a slightly wrong offset therefore does not match.
        for (std::size_t index = 0; index < 10000; ++index) {
            bytes_ += static_cast<char>('a' + index % 26);
        }
        write_file("packs/p.zop", bytes_);
        write_file("packs/empty.zop", "");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the host starts. It must exist for the parent-step test to mean anything: a 404
        // for a file that is not there would prove nothing.
        std::ofstream(root_.parent_path() / "zarvo-host-test-outside.txt") << "secret";
        host_.emplace(root_, "/desktop/");
        host_->start();
        auto client = HttpClient::create();
        ASSERT_TRUE(client.has_value());
        client_.emplace(std::move(*client));
    }

    // Takes things down in the reverse order of SetUp: the client goes while the host it talks to
    // still exists.
    void TearDown() override {
        client_.reset();
        host_.reset();
    }

    // Replaces the whole file, and the stream closes on return, so the next request can see the
    // new bytes. It creates no folders, which is why SetUp makes "packs" first.
    void write_file(std::string const& relative, std::string const& bytes) {
        std::ofstream out(root_ / relative, std::ios::binary);
        out << bytes;
    }

    // Sends a GET below the base path, asking for no compression so that bodies can be compared
    // with the file's bytes. An empty range sends no Range header. A failed request is recorded as
    // a test failure and yields an empty response, so the caller carries on without reading a
    // missing value.
    HttpResponse get(std::string const& relative, std::string const& range = {}) {
        auto request =
            HttpRequest::get(host_->url_of(relative)).with_encoding(ContentEncoding::Identity);
        if (!range.empty()) {
            request.headers.push_back({"Range", range});
        }
        auto response = client_->send(request);
        EXPECT_TRUE(response.has_value()) << response.error().description;
        return response.value_or(HttpResponse{});
    }

    // The served folder, with a file beside it that no request may reach.
    TempFolder folder_;
    // Initialised from folder_, so it has to stay declared after it; members are built in the
    // order of their declaration.
    std::filesystem::path const root_ = folder_.path() / "served";
    std::string bytes_;
    std::optional<TestHost> host_;
    std::optional<HttpClient> client_;
};

TEST_F(TestHostTest, BaseUrlHasNoTrailingSlash) {
    // The fixture passes "/desktop/" and the host drops the last slash, so url_of can add its own
    // without doubling it.
    EXPECT_EQ(host_->base_url(), "http://127.0.0.1:" + std::to_string(host_->port()) + "/desktop");
    EXPECT_EQ(host_->url_of("packs/p.zop"), host_->base_url() + "/packs/p.zop");
    // This host is given no base path and is never started; its base URL is then the bare origin.
    TestHost top{root_};
    EXPECT_EQ(top.base_url(), top.origin());
}

TEST_F(TestHostTest, ServesFilesUnderTheBasePathOnly) {
    auto const response = get("packs/p.zop");
    EXPECT_EQ(response.status, 200);
    // Comparing inside EXPECT_TRUE keeps ten thousand bytes out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(response.body == bytes_);
    EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(response.header("Content-Type"), "application/octet-stream");
    // The same file asked for without "/desktop" in front must not be found.
    auto const outside =
        client_->send(HttpRequest::get(host_->origin() + "/packs/p.zop")).value_or(HttpResponse{});
    EXPECT_EQ(outside.status, 404);
}

TEST_F(TestHostTest, MissingFileAndParentStepsAre404) {
    EXPECT_EQ(get("packs/none.zop").status, 404);
    // A folder that exists is answered like a missing file, with no listing.
    EXPECT_EQ(get("packs").status, 404);
    // Sent as typed: curl keeps "%2e%2e" as it is and the server decodes it to "..".
    EXPECT_EQ(get("%2e%2e/zarvo-host-test-outside.txt").status, 404);
    // From "packs" it takes two steps up to leave the served folder, where the single step above
    // was enough from its root.
    EXPECT_EQ(get("packs/%2e%2e/%2e%2e/zarvo-host-test-outside.txt").status, 404);
}

TEST_F(TestHostTest, ServesTheFileAsItIsAtEachRequest) {
    EXPECT_TRUE(get("packs/p.zop").body == bytes_);
    write_file("packs/p.zop", "changed");
    EXPECT_EQ(get("packs/p.zop").body, "changed");
}

// One Range header and the answer expected for it. The fields first and length cut the expected
// body out of bytes_, and are not used when the status is 416.
struct RangeCase {
    char const* name;
    char const* range;
    int status;
    char const* content_range; // "" for none
    std::size_t first;
    std::size_t length;
};

// TestHostTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class TestHostRangeTest : public TestHostTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(TestHostRangeTest, AnswersTheRangeAsAsked) {
    auto const& range_case = GetParam();
    auto const response = get("packs/p.zop", range_case.range);
    EXPECT_EQ(response.status, range_case.status);
    // A missing header is compared as "", so a case with an empty content_range also checks that
    // the header is absent or empty.
    EXPECT_EQ(response.header("Content-Range").value_or(""), range_case.content_range);
    if (range_case.status != 416) {
        EXPECT_TRUE(response.body == bytes_.substr(range_case.first, range_case.length))
            << response.body.size() << " bytes";
    }
}

// Both ends of a range are included, so 10-19 is ten bytes. A suffix counts back from the end: -3
// of 10000 starts at 9997, and -20000 is held at 0. An end beyond the file is cut to 9999, but a
// start of 10000 or more has nothing to send and gets 416, as does a suffix of zero.
INSTANTIATE_TEST_SUITE_P(
    Ranges, TestHostRangeTest,
    ::testing::Values(
        RangeCase{"FirstToLast", "bytes=10-19", 206, "bytes 10-19/10000", 10, 10},
        RangeCase{"OpenEnded", "bytes=9990-", 206, "bytes 9990-9999/10000", 9990, 10},
        RangeCase{"LastPastEnd", "bytes=9000-20000", 206, "bytes 9000-9999/10000", 9000, 1000},
        RangeCase{"Suffix", "bytes=-3", 206, "bytes 9997-9999/10000", 9997, 3},
        RangeCase{"SuffixLongerThanFile", "bytes=-20000", 206, "bytes 0-9999/10000", 0, 10000},
        RangeCase{"StartAtEnd", "bytes=10000-", 416, "bytes */10000", 0, 0},
        RangeCase{"StartPastEnd", "bytes=12000-12010", 416, "bytes */10000", 0, 0},
        RangeCase{"EmptySuffix", "bytes=-0", 416, "bytes */10000", 0, 0},
        RangeCase{"SeveralRangesGetTheWhole", "bytes=0-1,5-6", 200, "", 0, 10000},
        // httplib refuses a Range header it cannot parse before the host sees it.
        RangeCase{"OtherUnitIsRefused", "items=0-1", 416, "", 0, 0},
        RangeCase{"BackwardsIsRefused", "bytes=9-3", 416, "", 0, 0}),
    [](auto const& info) { return std::string{info.param.name}; });

TEST_F(TestHostTest, AnyRangeOfAnEmptyFileIsUnsatisfiable) {
    auto const response = get("packs/empty.zop", "bytes=0-");
    // Even offset 0 lies past the end of an empty file. Without a Range header the same file is an
    // ordinary 200.
    EXPECT_EQ(response.status, 416);
    EXPECT_EQ(response.header("Content-Range"), "bytes */0");
    EXPECT_EQ(get("packs/empty.zop").status, 200);
}

TEST_F(TestHostTest, StatusFaultAnswersThatStatus) {
    for (int status : {404, 416, 503}) {
        host_->set_fault("packs/p.zop", Fault{.status = status});
        EXPECT_EQ(get("packs/p.zop").status, status);
    }
}

TEST_F(TestHostTest, FaultForAllPathsAndCountedFaults) {
    // The count is shared by the paths that "*" covers: p.zop uses up the first, empty.zop the
    // second, and the third request is served normally.
    host_->set_fault("*", Fault{.status = 503, .times = 2});
    EXPECT_EQ(get("packs/p.zop").status, 503);
    EXPECT_EQ(get("packs/empty.zop").status, 503);
    EXPECT_EQ(get("packs/p.zop").status, 200);
    host_->set_fault("packs/p.zop", Fault{.status = 404});
    // The 404 fault has not been used yet, so the 200 below shows that clearing removes a waiting
    // fault.
    host_->clear_faults();
    EXPECT_EQ(get("packs/p.zop").status, 200);
}

TEST_F(TestHostTest, IgnoreRangeAnswersTheWholeFileWith200) {
    host_->set_fault("packs/p.zop", Fault{.ignore_range = true});
    auto const response = get("packs/p.zop", "bytes=100-");
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body == bytes_);
    EXPECT_FALSE(response.header("Content-Range").has_value());
}

TEST_F(TestHostTest, WrongBytesKeepTheLengthAndChangeEveryByte) {
    host_->set_fault("packs/p.zop", Fault{.wrong_bytes = true});
    auto const response = get("packs/p.zop", "bytes=0-99");
    EXPECT_EQ(response.status, 206);
    // Has to stop the test on a wrong size, since the loop indexes the body up to 99. The range
    // starts at 0, so the same index fits both strings.
    ASSERT_EQ(response.body.size(), 100u);
    for (std::size_t index = 0; index < 100; ++index) {
        EXPECT_NE(response.body[index], bytes_[index]);
    }
}

TEST_F(TestHostTest, CutSendsThatManyBytesThenCloses) {
    host_->set_fault("packs/p.zop", Fault{.cut_after = 1234});
    std::string received;
    net::StreamHandlers handlers;
    // Streaming collects what arrives before the break; get() would return an empty response for a
    // failed request and lose those bytes.
    handlers.on_piece = [&](std::string_view piece) {
        received.append(piece);
        return net::StreamStep::Continue;
    };
    auto const end = client_->stream(HttpRequest::get(host_->url_of("packs/p.zop")), handlers);
    // The connection closes after 1234 of 10000 bytes, so the client must report an error and not
    // take the short body as complete.
    EXPECT_FALSE(end.has_value());
    EXPECT_TRUE(received == bytes_.substr(0, 1234));
}

TEST_F(TestHostTest, StallDelaysAndThenSendsTheRest) {
    host_->set_fault("packs/p.zop",
                     Fault{.stall = std::chrono::milliseconds{300}, .stall_after = 5000});
    auto const started = std::chrono::steady_clock::now();
    auto const response = get("packs/p.zop");
    // The floor is 10 milliseconds under the stall of 300, which leaves room for small timing
    // differences. The full body then shows that a stall loses nothing.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{290});
    EXPECT_TRUE(response.body == bytes_);
}

TEST_F(TestHostTest, DelayHoldsTheWholeAnswerBack) {
    // The delay works together with a range: the late answer is still a 206 with the ten bytes
    // asked for.
    host_->set_fault("packs/p.zop", Fault{.delay = std::chrono::milliseconds{300}, .times = 1});
    auto const started = std::chrono::steady_clock::now();
    auto const response = get("packs/p.zop", "bytes=0-9");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{290});
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body, bytes_.substr(0, 10));
}

TEST_F(TestHostTest, StopEndsAStallAtOnce) {
    host_->set_fault("packs/p.zop", Fault{.stall = std::chrono::seconds{30}, .stall_after = 10});
    // The request blocks for as long as the host stalls, so it runs on its own thread. Whether it
    // ends in an answer or an error does not matter here.
    std::thread request([this] {
        static_cast<void>(client_->send(HttpRequest::get(host_->url_of("packs/p.zop"))));
    });
    // Waits until the host has logged the request. Stopping earlier could find nothing in
    // progress, and the test would pass without checking anything.
    while (host_->request_count("packs/p.zop") == 0) {
        std::this_thread::yield();
    }
    auto const started = std::chrono::steady_clock::now();
    host_->stop();
    request.join();
    // The join returns only once the request has ended, so five seconds against a stall of thirty
    // shows that stop() cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{5});
}

TEST_F(TestHostTest, StopIsQuickWhileAClientKeepsItsConnection) {
    get("packs/p.zop");
    // Makes sure that the client really holds an open connection; without one a quick stop would
    // show nothing.
    ASSERT_EQ(client_->idle_connection_handles(), 1u);
    auto const started = std::chrono::steady_clock::now();
    host_->stop();
    // Well below the two seconds that httplib would wait for the idle connection.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{1500});
    // The kept connection is gone with the host: the next request finds nobody listening.
    auto const again = client_->send(HttpRequest::get(host_->url_of("packs/p.zop")));
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is_connect()) << again.error().description;
}

TEST_F(TestHostTest, StartsAgainOnTheSamePortAfterAStop) {
    get("packs/p.zop");
    int const port = host_->port();
    host_->stop();
    host_->start(port);
    EXPECT_EQ(host_->port(), port);
    EXPECT_TRUE(get("packs/p.zop").body == bytes_);
    // One request before the stop and one after it make two, so the log must survive a restart.
    EXPECT_EQ(host_->request_count("packs/p.zop"), 2u);
}

TEST_F(TestHostTest, BandwidthLimitSlowsTheAnswer) {
    host_->set_bandwidth(20000);
    auto const started = std::chrono::steady_clock::now();
    auto const response = get("packs/p.zop");
    EXPECT_TRUE(response.body == bytes_);
    // At 20000 bytes a second the 10000 bytes take about 500 milliseconds; the floor of 400 leaves
    // some slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{400});
}

TEST_F(TestHostTest, LogsMethodPathRangeAndHeaders) {
    get("packs/p.zop", "bytes=5-");
    auto request = HttpRequest::get(host_->url_of("packs/empty.zop"));
    request.method = "HEAD";
    ASSERT_TRUE(client_->send(request).has_value());
    auto const log = host_->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/desktop/packs/p.zop");
    EXPECT_EQ(log[0].range, "bytes=5-");
    EXPECT_EQ(log[0].header("user-agent"), "ZarvoOnline-launcher/0.2.0");
    // httplib adds REMOTE_ADDR to the request's headers on the server side. The client never sent
    // it, so the log must leave it out.
    EXPECT_FALSE(log[0].header("REMOTE_ADDR").has_value());
    EXPECT_EQ(log[1].method, "HEAD");
    // A request without a Range header is logged with an empty string.
    EXPECT_EQ(log[1].range, "");
    EXPECT_EQ(host_->request_count("packs/p.zop"), 1u);
    // Without a path the count covers the whole log, here the GET and the HEAD; with one it takes
    // the path relative to the base.
    EXPECT_EQ(host_->request_count(), 2u);
    host_->clear_log();
    EXPECT_EQ(host_->request_count(), 0u);
    // Clearing the log also sets the connection count back to zero.
    EXPECT_EQ(host_->connection_count(), 0u);
}

TEST_F(TestHostTest, LogsTheTargetAsSentBesideTheDecodedPath) {
    // An answer of any status satisfies this check, since has-a-value means that a response came
    // back. The path lies outside "/desktop" and is logged all the same.
    ASSERT_TRUE(client_->send(HttpRequest::get(host_->origin() + "/a%20b/c.json?v=3&x=1")));
    auto const log = host_->requests();
    ASSERT_EQ(log.size(), 1u);
    // The path has %20 decoded and the query removed, while the target keeps both exactly as sent.
    EXPECT_EQ(log[0].path, "/a b/c.json");
    EXPECT_EQ(log[0].target, "/a%20b/c.json?v=3&x=1");
}

TEST_F(TestHostTest, RouteAnswersAnyMethodOnItsPath) {
    // The route is added while the host is already running, and its path counts from the origin,
    // not from the base path. The handler echoes the method, so a body of "PUT" proves that it
    // ran.
    host_->route("/gw/site/news.json",
                 [](httplib::Request const& request, httplib::Response& response) {
                     response.set_content(request.method, "application/json");
                 });
    auto request = HttpRequest::get(host_->origin() + "/gw/site/news.json");
    request.method = "PUT";
    request.body = "x";
    auto const response = client_->send(request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "PUT");
}

TEST(ClosedPortTest, RefusesConnections) {
    // This test has no fixture, so it repeats the step that SetUp does for the others.
    clear_proxy_environment();
    ClosedPort closed;
    EXPECT_GT(closed.port(), 0);
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    auto const result = client->send(HttpRequest::get(closed.origin() + "/"));
    ASSERT_FALSE(result.has_value());
    // A refused connection is a connect error, unlike a request that the client itself turns down
    // before connecting.
    EXPECT_TRUE(result.error().is_connect());
}

} // namespace
} // namespace zarvo::testing
