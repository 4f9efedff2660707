/*
 * Checks without a network how the site origin is chosen, how one document is fetched and parsed,
 * and how news and status are joined into one object. FakeSite takes the place of the HTTP client:
 * the function from its get() logs the URL and time limit, then looks the URL up in a table. A
 * test sets ZO_SITE, fills the table under the full URLs that this origin produces, makes the call
 * and reads the result or the log. A URL that is not in the table acts as a refused connection, so
 * a test lists just the documents that should arrive.
 */
#include "app/news.hpp"

#include "support/scoped_environment.hpp"

#include <zarvo/build_settings.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace zarvo {
namespace {

using zarvo::testing::ScopedEnvironment;

// A site that answers from a table of URL to body (or error), recording every request in order.
struct FakeSite {
    std::map<std::string, std::expected<std::string, std::string>> answers;
    std::vector<std::string> requests;
    std::vector<std::chrono::milliseconds> limits;

    // The returned function keeps a pointer to this object, so the FakeSite must outlive it and
    // stay where it is. The request is logged before the lookup, so refused requests are counted
    // as well.
    SiteGet get() {
        return [this](std::string const& url,
                      std::chrono::milliseconds limit) -> std::expected<std::string, std::string> {
            requests.push_back(url);
            limits.push_back(limit);
            auto const found = answers.find(url);
            if (found == answers.end()) {
                return std::unexpected("connection refused");
            }
            return found->second;
        };
    }
};

TEST(GameSiteUrlTest, BuiltInOriginWhenUnset) {
    ScopedEnvironment site("ZO_SITE", std::nullopt);
    EXPECT_EQ(game_site_url(), "https://" + std::string(build_settings::site_host));
}

TEST(GameSiteUrlTest, EnvironmentValueIsUsedUnchanged) {
    // The empty string belongs in this list: a variable that is set but empty is a value and does
    // not bring back the built-in origin.
    for (std::string const value : {"http://127.0.0.1:8080", "http://x/", ""}) {
        ScopedEnvironment site("ZO_SITE", value);
        EXPECT_EQ(game_site_url(), value);
    }
}

TEST(GameSiteUrlTest, InvalidUtf8CountsAsUnset) {
    // The byte FF cannot occur in UTF-8, so the value is ignored as a whole and the built-in
    // origin is used.
    ScopedEnvironment site("ZO_SITE", std::string("http://\xFF"));
    EXPECT_EQ(game_site_url(), "https://" + std::string(build_settings::site_host));
}

TEST(FetchSiteJsonTest, AddressAndTimeLimit) {
    ScopedEnvironment site("ZO_SITE", "http://127.0.0.1:9");
    FakeSite fake;
    fake.answers["http://127.0.0.1:9/gw/site/news.json"] = std::string(R"({"items":[]})");
    auto const value = fetch_site_json(fake.get(), "news");
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(value->dump(), R"({"items":[]})");
    // Comparing the whole vector also proves that exactly one request was made.
    EXPECT_EQ(fake.limits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(8)}));
}

TEST(FetchSiteJsonTest, TrailingSlashOfTheOriginStays) {
    ScopedEnvironment site("ZO_SITE", "http://127.0.0.1:9/");
    FakeSite fake;
    (void)fetch_site_json(fake.get(), "status");
    // The origin's own slash and the one that starts the path both remain, hence the double slash.
    // The fetch itself fails, as the table is empty, but only the address matters here.
    EXPECT_EQ(fake.requests, (std::vector<std::string>{"http://127.0.0.1:9//gw/site/status.json"}));
}

TEST(FetchSiteJsonTest, KeyOrderAndValuesArePassedOnAsParsed) {
    ScopedEnvironment site("ZO_SITE", "http://s");
    FakeSite fake;
    fake.answers["http://s/gw/site/status.json"] =
        std::string(R"({"z":1,"ok":true,"a":[1.5,"x"]})");
    auto const value = fetch_site_json(fake.get(), "status");
    ASSERT_TRUE(value.has_value());
    // "z" comes before "a" in the input, so an object type that sorts its keys would fail this
    // comparison.
    EXPECT_EQ(value->dump(), R"({"z":1,"ok":true,"a":[1.5,"x"]})");
}

TEST(FetchSiteJsonTest, FailuresGiveTheirText) {
    ScopedEnvironment site("ZO_SITE", "http://s");
    FakeSite fake;
    // The transfer succeeds here and the parser fails; the status request below fails in the
    // transfer, and its text must come through unaltered.
    fake.answers["http://s/gw/site/news.json"] = std::string("<html>502 Bad Gateway</html>");
    auto const not_json = fetch_site_json(fake.get(), "news");
    ASSERT_FALSE(not_json.has_value());
    EXPECT_FALSE(not_json.error().empty());
    auto const refused = fetch_site_json(fake.get(), "status");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "connection refused");
}

// Builds balanced arrays, for example "[[[]]]" for 3 levels, so that nothing but the depth can
// make the document unreadable.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(FetchSiteJsonTest, DocumentsTooDeepOrTooLargeAreUnreadable) {
    ScopedEnvironment site("ZO_SITE", "http://s");
    struct Case {
        char const* name;
        std::string body;
        bool readable;
    };
    // Two bytes are left for the braces: "{" + padding + "}" is exactly the limit, and the extra
    // space in the last case makes it one byte more.
    std::string const padding(site_document_byte_limit - 2, ' ');
    // In the string case the 1000 brackets, an escaped quote and a brace all lie inside one
    // string, so the real depth is 1. A depth count that took the escaped quote for the end of the
    // string would go wrong there.
    for (Case const& item : {
             Case{"a hundred thousand levels", nested(100'000), false},
             Case{"one level past the limit", nested(site_document_depth_limit + 1), false},
             Case{"at the limit", nested(site_document_depth_limit), true},
             Case{"brackets inside strings do not nest",
                  "{\"a\":\"" + std::string(1000, '[') + "\\\"{\"}", true},
             Case{"at the byte limit", "{" + padding + "}", true},
             Case{"one byte past the byte limit", "{ " + padding + "}", false},
         }) {
        SCOPED_TRACE(item.name);
        FakeSite fake;
        fake.answers["http://s/gw/site/news.json"] = item.body;
        auto const value = fetch_site_json(fake.get(), "news");
        EXPECT_EQ(value.has_value(), item.readable);
    }
    // A document that is refused for its depth must not take the other one down with it.
    FakeSite deep;
    deep.answers["http://s/gw/site/news.json"] = nested(100'000);
    deep.answers["http://s/gw/site/status.json"] = std::string(R"({"ok":true})");
    EXPECT_EQ(collect_news(deep.get()).dump(), R"({"news":null,"status":{"ok":true}})");
}

TEST(CollectNewsTest, SiteUpGivesBothDocuments) {
    ScopedEnvironment site("ZO_SITE", "http://s");
    FakeSite fake;
    fake.answers["http://s/gw/site/news.json"] =
        std::string(R"({"items":[{"pinned":true,"title":"T","date":"1 Oca","body":"B"}]})");
    fake.answers["http://s/gw/site/status.json"] = std::string(R"({"ok":true,"online":12})");
    EXPECT_EQ(collect_news(fake.get()).dump(),
              R"({"news":{"items":[{"pinned":true,"title":"T","date":"1 Oca","body":"B"}]},)"
              R"("status":{"ok":true,"online":12}})");
    EXPECT_EQ(fake.requests, (std::vector<std::string>{"http://s/gw/site/news.json",
                                                       "http://s/gw/site/status.json"}));
}

TEST(CollectNewsTest, SiteDownGivesNullForBoth) {
    ScopedEnvironment site("ZO_SITE", "http://s");
    FakeSite fake;
    EXPECT_EQ(collect_news(fake.get()).dump(), R"({"news":null,"status":null})");
    // The status request is still sent after the news request has failed.
    EXPECT_EQ(fake.requests.size(), 2u);
}

TEST(CollectNewsTest, HalfUpKeepsWhatArrived) {
    ScopedEnvironment site("ZO_SITE", "http://s");
    FakeSite fake;
    fake.answers["http://s/gw/site/news.json"] = std::string(R"({"items":[]})");
    EXPECT_EQ(collect_news(fake.get()).dump(), R"({"news":{"items":[]},"status":null})");

    // The opposite half, with a fresh site so that no answer or request carries over from the
    // first.
    FakeSite other;
    other.answers["http://s/gw/site/status.json"] = std::string(R"({"ok":false})");
    EXPECT_EQ(collect_news(other.get()).dump(), R"({"news":null,"status":{"ok":false}})");
}

TEST(CollectNewsTest, EmptyOriginFailsBothRequests) {
    ScopedEnvironment site("ZO_SITE", "");
    FakeSite fake;
    EXPECT_EQ(collect_news(fake.get()).dump(), R"({"news":null,"status":null})");
    EXPECT_EQ(fake.requests.front(), "/gw/site/news.json");
}

} // namespace
} // namespace zarvo
