/*
 * Exercises collect_news and fetch_site_json over real HTTP, through the shared client and against
 * a server on the loopback host. A test registers one answer per path, makes the call and compares
 * the dumped JSON, or the error, with the expected outcome. ZO_SITE connects the two sides: SetUp
 * points it at the host, and the tests of an unreachable site overwrite it before they fetch.
 */
#include "app/news.hpp"

#include "net/http_client.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zarvo {
namespace {

// The game site on the loopback host, reached through the real shared client.
class NewsSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        site_.start();
        environment_.set("ZO_SITE", site_.origin());
    }

    // The handler runs later, when a request arrives, so it captures status, body and type by
    // value; references to these parameters would dangle by then.
    void answer(std::string path, int status, std::string body, std::string type) {
        site_.route(std::move(path), [=](httplib::Request const&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, type.c_str());
        });
    }

    testing::TestHost site_;
    net::HttpClient client_ = net::HttpClient::create().value();
    testing::ScopedEnvironment environment_;
};

TEST_F(NewsSiteTest, SiteUpGivesBothDocuments) {
    answer("/gw/site/news.json", 200,
           R"({"items":[{"pinned":true,"title":"Yeni","date":"1 Ocak","body":"<b>x</b>"}]})",
           "application/json");
    answer("/gw/site/status.json", 200, R"({"ok":true,"online":42})", "application/json");
    EXPECT_EQ(
        collect_news(client_).dump(),
        R"({"news":{"items":[{"pinned":true,"title":"Yeni","date":"1 Ocak","body":"<b>x</b>"}]},)"
        R"("status":{"ok":true,"online":42}})");
    // The host lists requests in order of arrival, which pins news before status.
    auto const requests = site_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/gw/site/news.json");
    EXPECT_EQ(requests[1].path, "/gw/site/status.json");
    EXPECT_EQ(requests[0].header("User-Agent"), "ZarvoOnline-launcher/0.2.0");
}

TEST_F(NewsSiteTest, OversizedAndDeepDocumentsAreNull) {
    // Larger than the limit: the client stops reading it.
    answer("/gw/site/news.json", 200, "[" + std::string(6 << 20, ' ') + "]", "application/json");
    // This body is only 200,000 bytes, against 6 MiB and two brackets for the news above, so it
    // tests depth rather than size.
    answer("/gw/site/status.json", 200, std::string(100'000, '[') + std::string(100'000, ']'),
           "application/json");
    EXPECT_EQ(collect_news(client_).dump(), R"({"news":null,"status":null})");
}

TEST_F(NewsSiteTest, SiteDownGivesNullForBoth) {
    testing::ClosedPort closed;
    // Replaces the origin set in SetUp, so both requests go to a port where nothing listens.
    environment_.set("ZO_SITE", closed.origin());
    EXPECT_EQ(collect_news(client_).dump(), R"({"news":null,"status":null})");
}

TEST_F(NewsSiteTest, HalfUpKeepsTheNews) {
    answer("/gw/site/news.json", 200, R"({"items":[]})", "application/json");
    // The null comes from the HTML body, which does not parse, and not from the 502: an error
    // status with a JSON body is accepted, as the next test shows.
    answer("/gw/site/status.json", 502, "<html>Bad Gateway</html>", "text/html");
    EXPECT_EQ(collect_news(client_).dump(), R"({"news":{"items":[]},"status":null})");
}

TEST_F(NewsSiteTest, ErrorStatusWithAJsonBodyIsTheDocument) {
    answer("/gw/site/news.json", 404, R"({"items":[],"why":"none yet"})", "application/json");
    auto const news = fetch_site_json(client_, "news");
    ASSERT_TRUE(news.has_value()) << news.error();
    EXPECT_EQ(news->dump(), R"({"items":[],"why":"none yet"})");
}

TEST_F(NewsSiteTest, TransportFailureGivesTheClientsText) {
    testing::ClosedPort closed;
    environment_.set("ZO_SITE", closed.origin());
    auto const status = fetch_site_json(client_, "status");
    ASSERT_FALSE(status.has_value());
    EXPECT_FALSE(status.error().empty());
}

TEST_F(NewsSiteTest, EmptyOriginFailsBothRequests) {
    // An empty value still counts as set, so the address is left without scheme and host and both
    // fetches fail.
    environment_.set("ZO_SITE", "");
    EXPECT_EQ(collect_news(client_).dump(), R"({"news":null,"status":null})");
}

} // namespace
} // namespace zarvo
