#include "game/network_fetch.hpp"

#include "game_fixture.hpp"

#include <gtest/gtest.h>

namespace zarvo::game {
namespace {

using testing_support::GameFixture;

std::optional<std::string> header_of(shell::SchemeResponse const& response, std::string_view name) {
    for (auto const& [key, value] : response.headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

Store store_with_bases(std::string live, std::string asset_base) {
    FileIndex index;
    index.manifest.live = std::move(live);
    index.manifest.asset_base = std::move(asset_base);
    return Store("/nonexistent", std::move(index));
}

class RemoteUrlTest : public ::testing::Test {
protected:
    testing::ScopedEnvironment environment{"ZO_TEST", std::nullopt};
    Store store = store_with_bases("https://live.test//", "https://cdn.test///");
};

TEST_F(RemoteUrlTest, OneSlashBetweenBaseAndPath) {
    EXPECT_EQ(remote_url(store, "assets/a.png", std::nullopt, false),
              "https://cdn.test/assets/a.png");
    EXPECT_EQ(remote_url(store, "oyna", std::nullopt, false), "https://live.test/oyna");
    EXPECT_EQ(remote_url(store, "assets/a.png", std::nullopt, true),
              "https://live.test/assets/a.png");
}

TEST_F(RemoteUrlTest, AssetPathsAndTheOneScriptOfLive) {
    struct Case {
        char const* path;
        char const* url;
    };
    for (Case const test : {Case{"models/c3.js", "https://live.test/models/c3.js"},
                            Case{"models/c3.json", "https://cdn.test/models/c3.json"},
                            Case{"models/x.js", "https://cdn.test/models/x.js"},
                            Case{"ui/art/a.png", "https://cdn.test/ui/art/a.png"},
                            Case{"data/x.bin", "https://cdn.test/data/x.bin"},
                            Case{"ui/x.png", "https://live.test/ui/x.png"},
                            Case{"js/main.js", "https://live.test/js/main.js"}}) {
        EXPECT_EQ(remote_url(store, test.path, std::nullopt, false), test.url) << test.path;
    }
}

TEST_F(RemoteUrlTest, PathBytesAreEncodedAndTheQueryIsNot) {
    EXPECT_EQ(remote_url(store, "assets/a b#c%d\xC3\xA9/&e", std::nullopt, false),
              "https://cdn.test/assets/a%20b%23c%25d%C3%A9/&e");
    EXPECT_EQ(remote_url(store, "assets/<\"?`{}>\x01\x7F", std::nullopt, false),
              "https://cdn.test/assets/%3C%22%3F%60%7B%7D%3E%01%7F");
    EXPECT_EQ(remote_url(store, "assets/a.png", "", false), "https://cdn.test/assets/a.png");
    EXPECT_EQ(remote_url(store, "assets/a.png", "v=3&x=1", false),
              "https://cdn.test/assets/a.png?v=3&x=1");
}

TEST_F(RemoteUrlTest, TestAssetBaseAppliesOnlyInTestModeAndOnlyToAssets) {
    environment.set("ZO_ASSET_BASE", "http://127.0.0.1:1/base/");
    EXPECT_EQ(remote_url(store, "assets/a.png", std::nullopt, false),
              "https://cdn.test/assets/a.png");
    environment.set("ZO_TEST", "1");
    EXPECT_EQ(remote_url(store, "assets/a.png", std::nullopt, false),
              "http://127.0.0.1:1/base/assets/a.png");
    EXPECT_EQ(remote_url(store, "oyna", std::nullopt, false), "https://live.test/oyna");
    EXPECT_EQ(remote_url(store, "models/c3.js", std::nullopt, false),
              "https://live.test/models/c3.js");
}

TEST(RewriteSiteUrlsTest, PagesAndStyleSheetsNameTheSiteOrigin) {
    Store const store = store_with_bases("https://live.test/", "https://cdn.test//");
    std::string const css = "url(https://cdn.test/a) url(https://cdn.test/b) https://cdn.test/c";
    std::string const site = site_origin();
    std::string const expected = "url(" + site + "/a) url(" + site + "/b) " + site + "/c";
    EXPECT_EQ(rewrite_site_urls(store, "x/y.css", css), expected);
    EXPECT_EQ(rewrite_site_urls(store, "p.html", css), expected);
    EXPECT_EQ(rewrite_site_urls(store, "oyna", css), expected);
    EXPECT_EQ(rewrite_site_urls(store, "main.js", css), css);
    EXPECT_EQ(rewrite_site_urls(store, "oyna/x", css), css);
    std::string const not_utf8 = "https://cdn.test/a \xFF";
    EXPECT_EQ(rewrite_site_urls(store, "a.css", not_utf8), not_utf8);
    EXPECT_EQ(rewrite_site_urls(store, "a.css", "https://cdn.testx/a"), "https://cdn.testx/a");
}

TEST(RewriteSiteUrlsTest, EmptyAssetBaseRewritesNothing) {
    for (char const* base : {"", "/", "///"}) {
        Store const store = store_with_bases("https://live.test/", base);
        EXPECT_EQ(rewrite_site_urls(store, "a.css", "url(/a/b.png) /x"), "url(/a/b.png) /x")
            << base;
    }
}

class ProxyToNetworkTest : public GameFixture {};

TEST_F(ProxyToNetworkTest, ForwardsMethodFourHeadersOriginAndBody) {
    host.route("/echo", [](httplib::Request const&, httplib::Response& reply) {
        reply.status = 202;
        reply.set_content("ok", "text/x-test");
    });
    shell::SchemeRequest const request{"game",
                                       "PATCH",
                                       "zarvo://h/echo",
                                       {{"Cookie", "secret"},
                                        {"Authorization", "Bearer t"},
                                        {"Range", "bytes=0-1"},
                                        {"Accept", "*/*"},
                                        {"Content-Type", "text/plain"},
                                        {"X-Other", "1"}},
                                       "payload"};
    auto const answer = proxy_to_network(*context, request, host.origin() + "/echo");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 202);
    EXPECT_EQ(answer->body, "ok");
    EXPECT_EQ(header_of(*answer, "Content-Type"), "text/x-test");
    EXPECT_EQ(header_of(*answer, "x-zo-net"), "1");

    auto const logged = host.requests().back();
    EXPECT_EQ(logged.method, "PATCH");
    EXPECT_EQ(logged.body, "payload");
    EXPECT_EQ(logged.header("Origin"), site_origin());
    EXPECT_EQ(logged.header("Authorization"), "Bearer t");
    EXPECT_EQ(logged.header("Range"), "bytes=0-1");
    EXPECT_EQ(logged.header("Accept"), "*/*");
    EXPECT_EQ(logged.header("Content-Type"), "text/plain");
    EXPECT_FALSE(logged.header("Cookie"));
    EXPECT_FALSE(logged.header("X-Other"));
}

TEST_F(ProxyToNetworkTest, RangedReplyKeepsStatusAndContentRange) {
    serve("cdn/a.bin", "0123456789");
    shell::SchemeRequest const request{
        "game", "GET", "zarvo://h/a.bin", {{"range", "bytes=2-4"}}, ""};
    auto const answer = proxy_to_network(*context, request, host.url_of("cdn/a.bin"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 206);
    EXPECT_EQ(answer->body, "234");
    ASSERT_GE(answer->headers.size(), 6U);
    EXPECT_EQ(answer->headers[4], (std::pair<std::string, std::string>{"x-zo-net", "1"}));
    EXPECT_EQ(answer->headers[5].first, "Content-Range");
    EXPECT_EQ(answer->headers[5].second, "bytes 2-4/10");
}

TEST_F(ProxyToNetworkTest, UnreadableContentTypeIsOctetStream) {
    host.route("/bad", [](httplib::Request const&, httplib::Response& reply) {
        reply.set_header("Content-Type", "text/\xC3\xA9");
        reply.body = "x";
    });
    shell::SchemeRequest const request{"game", "GET", "zarvo://h/x", {}, ""};
    for (char const* path : {"/bad"}) {
        auto const answer = proxy_to_network(*context, request, host.origin() + std::string(path));
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(header_of(*answer, "Content-Type"), "application/octet-stream") << path;
    }
}

TEST_F(ProxyToNetworkTest, ErrorStatusIsAnAnswer) {
    auto const answer = proxy_to_network(
        *context, shell::SchemeRequest{"game", "GET", "zarvo://h/x", {}, ""}, host.url_of("nope"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
}

TEST_F(ProxyToNetworkTest, NoReplyBadMethodAndBadAddressFail) {
    testing::ClosedPort closed;
    shell::SchemeRequest request{"game", "GET", "zarvo://h/x", {}, ""};
    EXPECT_FALSE(proxy_to_network(*context, request, closed.origin() + "/x"));
    EXPECT_FALSE(proxy_to_network(*context, request, "not an address"));
    request.method = "BAD METHOD";
    EXPECT_FALSE(proxy_to_network(*context, request, host.url_of("x")));
}

TEST_F(ProxyToNetworkTest, BodyOverTheLimitFailsInsteadOfGrowing) {
    serve("cdn/big.bin", std::string(5000, 'b'));
    shell::SchemeRequest const request{"game", "GET", "zarvo://h/big.bin", {}, ""};
    EXPECT_FALSE(proxy_to_network(*context, request, host.url_of("cdn/big.bin"), 4999));
    auto const within = proxy_to_network(*context, request, host.url_of("cdn/big.bin"), 5000);
    ASSERT_TRUE(within);
    EXPECT_EQ(within->body.size(), 5000U);
}

} // namespace
} // namespace zarvo::game
