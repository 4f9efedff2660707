/*
 * Drives the scheme handler's parts from the bottom up: first the functions that take a URI apart,
 * then whole requests, then the thread pool that answers them. Most request tests call
 * answer_scheme_request directly on the test thread, so they can look at the response, the host's
 * recorded requests and the log right after the call. Where an answer came from shows in its
 * headers: x-zo-net marks the network, x-zo-offline a local copy used after the network failed,
 * and neither of them a plain local answer. The pool tests go through handle_scheme_request and a
 * fake shell instead, and hold pool threads with a mutex and a condition variable to fix the order
 * of events.
 */
#include "game/scheme_handler.hpp"

#include "game/network_fetch.hpp"
#include "game_fixture.hpp"
#include "shell/fake/fake_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

namespace zarvo::game {
namespace {

using testing_support::GameFixture;

// Names are compared with exact case, so a test must spell a header as the handler writes it. An
// absent header gives nullopt, which is how the tests check that a header was not sent.
std::optional<std::string> header_of(shell::SchemeResponse const& response, std::string_view name) {
    for (auto const& [key, value] : response.headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

class SchemeHandlerTest : public GameFixture {
protected:
    // Adds the slash after the host itself, so paths are passed without one. A query may be part
    // of `path`, as in "ui/v.js?v=v7".
    std::string site_uri(std::string_view path) const {
        return "zarvo://" + std::string(site_host()) + "/" + std::string(path);
    }

    // Runs the whole request on the calling thread with an empty body, so the host's request list
    // is complete when it returns. Tests that need a body, another URI form or no context build
    // the SchemeRequest themselves.
    shell::SchemeResponse get(std::string_view path, shell::Headers headers = {},
                              std::string method = "GET") {
        return answer_scheme_request(context,
                                     shell::SchemeRequest{"game", std::move(method), site_uri(path),
                                                          std::move(headers), ""});
    }

    // A status of 200 and the right body would not prove a local answer, since the network can
    // give both. The two absent headers do.
    void expect_local(shell::SchemeResponse const& response, std::string_view body) {
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, body);
        EXPECT_FALSE(header_of(response, "x-zo-net"));
        EXPECT_FALSE(header_of(response, "x-zo-offline"));
    }

    void test_mode_on() { environment.set("ZO_TEST", ""); }

    // The network side fails: the host stops and its port refuses connections.
    void network_fails() { host.stop(); }
};

TEST(SitePathTest, NormalisationTable) {
    std::string const host(site_host());
    struct Case {
        std::string raw;
        std::string site;
    };
    // The rows fix the order of the steps. Leading slashes go first, then an embedded site origin
    // with one or two slashes after its scheme, then percent escapes are decoded. So
    // "/%2Fassets/a.png" keeps the slash that decoding brings in. Broken escapes such as "%zz"
    // stay as text, a byte that is not UTF-8 becomes U+FFFD (EF BF BD), and an upper-case scheme
    // is not recognised as an origin.
    Case const cases[] = {
        {"/assets/a.png", "assets/a.png"},
        {"/zarvo:/" + host + "/assets/a.png", "assets/a.png"},
        {"/zarvo://" + host + "/assets/a.png", "assets/a.png"},
        {"/https://" + host + "/assets/a.png", "assets/a.png"},
        {"/https:/" + host + "/assets/a.png", "assets/a.png"},
        {"/%2Fassets/a.png", "/assets/a.png"},
        {"///a%20b", "a b"},
        {"/a%zz%4", "a%zz%4"},
        {"/%C3%A9", "\xC3\xA9"},
        {"/%FF", "\xEF\xBF\xBD"},
        {"/", ""},
        {"/HTTPS:/" + host + "/x", "HTTPS:/" + host + "/x"},
    };
    for (Case const& test : cases) {
        EXPECT_EQ(normalise_site_path(test.raw), test.site) << test.raw;
    }
}

TEST(SitePathTest, UriSplitsIntoPathAndQuery) {
    // The fragment belongs to neither part: "#top" must not end up in the query, where it would
    // change the value of the last parameter.
    auto parts = split_uri("zarvo://h/assets/a.png?v=3&x=1#top");
    EXPECT_EQ(parts.raw_path, "/assets/a.png");
    EXPECT_EQ(parts.query, "v=3&x=1");
    // A URI without a path still yields "/". The query tells "no question mark" (nullopt) from
    // "nothing after it" (an empty string), so callers must not treat the two as one.
    parts = split_uri("https://h");
    EXPECT_EQ(parts.raw_path, "/");
    EXPECT_EQ(parts.query, std::nullopt);
    parts = split_uri("https://h?");
    EXPECT_EQ(parts.raw_path, "/");
    EXPECT_EQ(parts.query, "");
}

TEST(SitePathTest, VersionParameterIsTheFirstPartBeginningWithV) {
    EXPECT_EQ(version_parameter(std::nullopt), std::nullopt);
    EXPECT_EQ(version_parameter("a=1"), std::nullopt);
    EXPECT_EQ(version_parameter("v="), "");
    EXPECT_EQ(version_parameter("x=1&v=3&v=4"), "3");
    // A bare "v" without an equals sign is passed over, so the search goes on to "v=5". In the
    // line above, by contrast, the first "v=" wins and the later one is ignored.
    EXPECT_EQ(version_parameter("v&v=5"), "5");
}

// A tracked path has exactly one folder between assets/maps2 and a file whose name ends in
// ".json". The folder "hd" is excepted, a deeper path does not count, and an empty folder name
// still counts, giving an empty map name rather than nullopt.
TEST(SitePathTest, MapTrackingTable) {
    EXPECT_EQ(tracked_map_name("assets/maps2/m1/level.json"), "m1");
    EXPECT_EQ(tracked_map_name("assets/maps2//level.json"), "");
    EXPECT_EQ(tracked_map_name("assets/maps2/hd/level.json"), std::nullopt);
    EXPECT_EQ(tracked_map_name("assets/maps2/m1/sub/level.json"), std::nullopt);
    EXPECT_EQ(tracked_map_name("assets/maps2/m1/.json"), "m1");
    EXPECT_EQ(tracked_map_name("assets/maps2/m1/json"), std::nullopt);
    EXPECT_EQ(tracked_map_name("assets/maps2/m1/a.json"), "m1");
    EXPECT_EQ(tracked_map_name("assets/maps2/m1.json"), std::nullopt);
    EXPECT_EQ(tracked_map_name("assets/maps2/m1/level.png"), std::nullopt);
}

TEST_F(SchemeHandlerTest, NoGameContextIs503WithoutHeadersOrLogLine) {
    test_mode_on();
    // With a context, test mode would answer the first POST with 403 and the report with 204.
    // Getting 503 for both shows that the missing context is checked before either of those rules.
    for (char const* path : {"assets/img/a.png", "__test/report"}) {
        ::testing::internal::CaptureStderr();
        auto const response = answer_scheme_request(
            nullptr, shell::SchemeRequest{"game", "POST", site_uri(path), {}, "x"});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(response.status, 503);
        EXPECT_TRUE(response.headers.empty());
        EXPECT_EQ(response.body, "not ready");
    }
}

TEST_F(SchemeHandlerTest, LocalWholeAnswerCarriesTheFixedHeaders) {
    auto const response = get("assets/img/a.png");
    expect_local(response, std::string(100, 'a'));
    EXPECT_EQ(header_of(response, "Content-Type"), "image/png");
    EXPECT_EQ(header_of(response, "Accept-Ranges"), "bytes");
    // The host counts the requests that reach it, so zero proves that the network was not even
    // tried.
    EXPECT_EQ(host.request_count(), 0U);
}

TEST_F(SchemeHandlerTest, EmptyPathServesThePageRewrittenToTheSiteOrigin) {
    // One URI has no path at all and the other has just a slash, under another scheme. Both come
    // down to the empty site path and so to the same page.
    for (std::string const& uri :
         {"zarvo://" + std::string(site_host()), "https://" + std::string(site_host()) + "/"}) {
        auto const response =
            answer_scheme_request(context, shell::SchemeRequest{"game", "GET", uri, {}, ""});
        expect_local(response, "<link href=\"" + site_origin() + "/css/game.css\">");
        EXPECT_EQ(header_of(response, "Content-Type"), "text/html; charset=utf-8");
    }
}

TEST_F(SchemeHandlerTest, StyleSheetNamesTheSiteOriginAndScriptsStayUnchanged) {
    expect_local(get("css/game.css"),
                 "a{b:url(" + site_origin() + "/x.png)} c{d:url(" + site_origin() + "/y.png)}");
    // The script still holds the host's own cdn address. The rewriting to the site origin seen in
    // pages and style sheets must leave scripts alone.
    expect_local(get("ui/plain.js"), "plain " + host.url_of("cdn") + "/");
}

TEST_F(SchemeHandlerTest, RangeGives206WithContentRange) {
    // An open range that covers the whole entry still counts as a range and gives 206, not 200.
    // Both ends are inclusive, so 100 bytes are "0-99/100".
    auto const response = get("assets/img/a.png", {{"Range", "bytes=0-"}});
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(header_of(response, "Content-Range"), "bytes 0-99/100");
    EXPECT_EQ(response.body.size(), 100U);
    // The lower-case name shows that the request header is found whatever its case. Bytes 10 to 19
    // inclusive make ten bytes.
    auto const middle = get("assets/img/a.png", {{"range", "bytes=10-19"}});
    EXPECT_EQ(middle.status, 206);
    EXPECT_EQ(header_of(middle, "Content-Range"), "bytes 10-19/100");
    EXPECT_EQ(middle.body, std::string(10, 'a'));
}

TEST_F(SchemeHandlerTest, PagesStyleSheetsTrackedMapsAndBadRangesGetTheWholeBody) {
    // These kinds can be changed before they are sent, by rewriting addresses or stripping map
    // parts, so positions in the stored entry need not match the body that goes out. The Range
    // header is ignored for them.
    for (char const* path : {"oyna", "css/game.css", "assets/maps2/m1/level.json"}) {
        auto const response = get(path, {{"Range", "bytes=0-"}});
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_FALSE(header_of(response, "Content-Range")) << path;
    }
    // The entry has 100 bytes, so a start at 500 cannot be met. The handler then sends the whole
    // body with 200 instead of an error status.
    auto const beyond = get("assets/img/a.png", {{"Range", "bytes=500-"}});
    expect_local(beyond, std::string(100, 'a'));
    // The map "hd" is not tracked, so its JSON may be ranged.
    EXPECT_EQ(get("assets/maps2/hd/level.json", {{"Range", "bytes=0-9"}}).status, 206);
}

TEST_F(SchemeHandlerTest, HeadIsAnsweredLikeGetBodyIncluded) {
    auto const head = get("assets/img/a.png", {}, "HEAD");
    auto const whole = get("assets/img/a.png");
    EXPECT_EQ(head.status, whole.status);
    EXPECT_EQ(head.headers, whole.headers);
    EXPECT_EQ(head.body, whole.body);
}

TEST_F(SchemeHandlerTest, VersionCheckSendsAMismatchToTheNetwork) {
    serve("live/ui/v.js", "from the network");
    expect_local(get("ui/v.js?v=v7"), "versioned");
    expect_local(get("ui/v.js"), "versioned");
    // The stored version is v7. "v8" and the empty version both differ from it, and in the last
    // query the first "v=" part decides: v6 is a mismatch although v7 follows.
    for (std::string_view const query : {"?v=v8", "?v=", "?a=1&v=v6&v=v7"}) {
        auto const response = get("ui/v.js" + std::string(query));
        EXPECT_EQ(response.status, 200) << query;
        EXPECT_EQ(response.body, "from the network") << query;
        EXPECT_EQ(header_of(response, "x-zo-net"), "1") << query;
    }
    // The query goes along to the network unchanged.
    EXPECT_EQ(host.requests().back().target, "/live/ui/v.js?a=1&v=v6&v=v7");
    // A version on an entry of another kind is ignored.
    expect_local(get("ui/plain.js?v=zzz"), "plain " + host.url_of("cdn") + "/");
}

TEST_F(SchemeHandlerTest, AbsentGroupUsesTheFallbackElseTheNetwork) {
    // The pack "hdpack" is not present yet. This path has a fallback copy that can be served
    // locally; the next one has none and goes to the network.
    expect_local(get("assets/hd/copy.bin"), "hd bytes");
    serve("cdn/assets/hd/only.bin", "hd from the network");
    auto const response = get("assets/hd/only.bin");
    EXPECT_EQ(response.body, "hd from the network");
    EXPECT_EQ(header_of(response, "x-zo-net"), "1");

    // Once the pack is recorded and marked present, the path that just came from the network is
    // served locally. The two bodies differ, so the source cannot be confused.
    record_packs({"base", "hdpack"});
    mark_present("hdpack");
    expect_local(get("assets/hd/only.bin"), "hd only");
}

TEST_F(SchemeHandlerTest, TrackedMapIsStrippedUntilItsGroupsArePresent) {
    auto const stripped = get("assets/maps2/m1/level.json");
    expect_local(stripped, R"({"bg":{"base":"assets/img/bg.png"},"name":"m1"})");
    // Asking for a tracked map also records it as the current one, as a side effect of the
    // request.
    EXPECT_EQ(hd->current_map_copy(), "m1");

    // A different name is set first, so that a wrong update by the "hd" request below would show.
    hd->set_current_map("other");
    get("assets/maps2/hd/level.json");
    EXPECT_EQ(hd->current_map_copy(), "other");

    mark_present("hdpack");
    expect_local(get("assets/maps2/m1/level.json"), testing_support::map_json);
}

TEST_F(SchemeHandlerTest, MapIsTrackedAlsoWhenAnsweredFromTheNetwork) {
    serve("cdn/assets/maps2/m9/level.json", "{}");
    // The map name is taken from the request path, so a map that has to come from the network is
    // tracked as well.
    auto const response = get("assets/maps2/m9/level.json", {{"Range", "bytes=0-0"}});
    EXPECT_EQ(header_of(response, "x-zo-net"), "1");
    EXPECT_EQ(hd->current_map_copy(), "m9");
}

TEST_F(SchemeHandlerTest, NetworkStatusIsPassedOnWithItsType) {
    // Nothing is served at this path, so the host itself replies 404. A reply with an error status
    // is still a reply: it is passed on and does not count as a network failure.
    auto const response = get("assets/missing.png");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(header_of(response, "x-zo-net"), "1");
    EXPECT_EQ(host.requests().back().path, "/cdn/assets/missing.png");
    EXPECT_EQ(host.requests().back().header("Origin"), site_origin());
}

TEST_F(SchemeHandlerTest, NetworkPageIsRewrittenAndNonAssetsGoToLive) {
    serve("live/page.html", "<a href=\"" + host.url_of("cdn") + "/z.png\">");
    auto const page = get("page.html");
    EXPECT_EQ(page.body, "<a href=\"" + site_origin() + "/z.png\">");
    EXPECT_EQ(header_of(page, "x-zo-net"), "1");
}

TEST_F(SchemeHandlerTest, NetworkFailureFallsBackToTheLocalCopy) {
    network_fails();
    // The version does not match, so the network is tried first. Only after that fails does the
    // local copy serve, in spite of its version, with x-zo-offline as the mark.
    auto const response = get("ui/v.js?v=other");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "versioned");
    EXPECT_EQ(header_of(response, "x-zo-offline"), "1");
    EXPECT_EQ(header_of(response, "Content-Type"), "text/javascript");
}

TEST_F(SchemeHandlerTest, NetworkFailureWithoutACopyIs502Offline) {
    network_fails();
    // The first path belongs to a pack that is not present and has no fallback, so knowing of an
    // entry is not enough to count as having a local copy.
    for (char const* path : {"assets/hd/only.bin", "assets/none.png"}) {
        auto const response = get(path);
        EXPECT_EQ(response.status, 502) << path;
        EXPECT_EQ(response.body, "offline") << path;
        EXPECT_EQ(header_of(response, "Content-Type"), "text/plain") << path;
    }
}

TEST_F(SchemeHandlerTest, ReadErrorIsLoggedAndGoesToTheNetwork) {
    auto const entry = find_entry(store->index, "assets/img/a.png");
    ASSERT_TRUE(entry.has_value());
    // Cutting the pack file at the entry's offset removes its bytes but leaves the index as it
    // was. The lookup still succeeds and the read fails, which is the case wanted here. The error
    // is logged although test mode is off.
    std::filesystem::resize_file(pack_path(install, "base"), entry->offset);
    serve("cdn/assets/img/a.png", "network copy");
    ::testing::internal::CaptureStderr();
    auto const response = get("assets/img/a.png");
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.body, "network copy");
    EXPECT_NE(log.find("pack read assets/img/a.png: "), std::string::npos) << log;
}

TEST_F(SchemeHandlerTest, OtherMethodsAreForwardedToLiveWithTheirBody) {
    host.route("/live/api/save", [](httplib::Request const& request, httplib::Response& reply) {
        reply.status = 201;
        reply.set_content("saved " + request.body, "application/json");
    });
    auto const response = answer_scheme_request(
        context,
        shell::SchemeRequest{
            "game", "POST", site_uri("api/save?x=1"), {{"Content-Type", "text/plain"}}, "state"});
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "saved state");
    EXPECT_EQ(header_of(response, "x-zo-net"), "1");
    EXPECT_EQ(host.requests().back().target, "/live/api/save?x=1");

    network_fails();
    // A GET for this page is answered with 200, yet a PUT must not fall back to a local copy when
    // the network is down.
    auto const failed = answer_scheme_request(
        context, shell::SchemeRequest{"game", "PUT", site_uri("oyna"), {}, "x"});
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, "offline");
}

TEST_F(SchemeHandlerTest, PageReportIsLoggedInTestModeWhateverTheMethod) {
    test_mode_on();
    ::testing::internal::CaptureStderr();
    // The guard blocks writes in test mode, so a PUT that gets 204 shows that the report path is
    // handled before the guard.
    auto const response = answer_scheme_request(
        context, shell::SchemeRequest{"game", "PUT", site_uri("__test/report"), {}, "{\"a\":1}"});
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, 204);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(header_of(response, "Content-Type"), "text/plain");
    EXPECT_NE(log.find("page report: {\"a\":1}\n"), std::string::npos) << log;
}

TEST_F(SchemeHandlerTest, PageReportOutsideTestModeIsAnOrdinaryPath) {
    auto const response = answer_scheme_request(
        context, shell::SchemeRequest{"game", "GET", site_uri("__test/report"), {}, ""});
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(host.requests().back().path, "/live/__test/report");
}

TEST_F(SchemeHandlerTest, TestGuardBlocksWritesGatewayAndApi) {
    test_mode_on();
    struct Case {
        char const* method;
        char const* path;
    };
    // "gwx" is blocked too, so "gw" is matched as a bare prefix, whatever the method. For the api
    // rule the slash counts: "apix" further down gets through.
    for (Case const test :
         {Case{"POST", "oyna"}, Case{"GET", "gw/x"}, Case{"GET", "api/x"}, Case{"HEAD", "gwx"}}) {
        ::testing::internal::CaptureStderr();
        auto const response = get(test.path, {}, test.method);
        std::string const log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(response.status, 403) << test.path;
        EXPECT_EQ(response.body, "test guard");
        EXPECT_NE(log.find(std::string("test guard: blocked ") + test.method + " " + test.path),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(get("apix").status, 404);
    // The one request is "apix". The four blocked ones were answered without reaching the host.
    EXPECT_EQ(host.request_count(), 1U);
}

TEST_F(SchemeHandlerTest, TestModeLogsEveryAnswer) {
    test_mode_on();
    serve("cdn/assets/n.png", "12345");
    ::testing::internal::CaptureStderr();
    get("assets/img/a.png");
    get("assets/n.png");
    std::string const log = ::testing::internal::GetCapturedStderr();
    // The URI goes into a pattern, so its dots and question marks are escaped to match literally.
    // The duration differs from run to run and is matched as digits; 100B is the body's size.
    std::regex const local(
        "game: 200 local " +
        std::regex_replace(site_uri("assets/img/a.png"), std::regex(R"([.?])"), R"(\$&)") +
        R"( 100B \d+ms\n)");
    EXPECT_TRUE(std::regex_search(log, local)) << log;
    EXPECT_NE(log.find("game: 200 net " + site_uri("assets/n.png") + " 5B "), std::string::npos)
        << log;
}

TEST_F(SchemeHandlerTest, OutsideTestModeNothingIsLogged) {
    ::testing::internal::CaptureStderr();
    get("assets/img/a.png");
    get("gw/x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SchemeHandlerTest, PoolAnswersManyParallelRequestsWithFewThreads) {
    GameContextSlot slot;
    slot.replace(context);
    // This shared_ptr shares ownership with an empty one, so it points at the slot on the stack
    // without ever deleting it.
    auto shared_slot = std::shared_ptr<GameContextSlot const>(
        std::shared_ptr<GameContextSlot>(), &slot); // the slot outlives the server in this test
    // Four threads and 1000 waiting places: the 500 requests below fit into the queue, so none of
    // them may be answered "busy".
    SchemeServer server(shared_slot, PoolLimits{4, 1000});
    std::vector<std::shared_ptr<shell::fake::ResponseOutcome>> outcomes;
    // Responders are the fake shell's, answered on the pool threads.
    shell::fake::FakeOptions options;
    options.on_scheme = [&server](shell::SchemeRequest request, shell::SchemeResponder responder) {
        handle_scheme_request(server, std::move(request), std::move(responder));
    };
    shell::fake::FakeApp shell_app(std::move(options));
    for (int index = 0; index < 500; ++index) {
        outcomes.push_back(shell_app.request(
            shell::SchemeRequest{"game", "GET", site_uri("assets/img/a.png"), {}, ""}));
    }
    for (auto const& outcome : outcomes) {
        outcome->wait();
        ASSERT_TRUE(outcome->response());
        EXPECT_EQ(outcome->response()->status, 200);
    }
    EXPECT_LE(server.pool().thread_count(), 4U);
}

TEST_F(SchemeHandlerTest, RequestPastAFullQueueIsAnsweredBusyAtOnce) {
    GameContextSlot slot;
    slot.replace(context);
    // One thread and one waiting place, so a blocked job and one queued request fill the pool
    // completely.
    SchemeServer server(std::shared_ptr<GameContextSlot const>(std::shared_ptr<void>(), &slot),
                        PoolLimits{1, 1});
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool release = false;
    ASSERT_TRUE(server.pool().submit([&] {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    }));
    {
        // Until the thread has taken the blocking job, that job holds the only waiting place and
        // the first request would be refused instead of the second. Waiting for `started` rules
        // this out.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    }
    shell::fake::FakeOptions options;
    options.on_scheme = [&server](shell::SchemeRequest request, shell::SchemeResponder responder) {
        handle_scheme_request(server, std::move(request), std::move(responder));
    };
    shell::fake::FakeApp shell_app(std::move(options));
    auto const waiting = shell_app.request(
        shell::SchemeRequest{"game", "GET", site_uri("assets/img/a.png"), {}, ""});
    auto const refused = shell_app.request(
        shell::SchemeRequest{"game", "GET", site_uri("assets/img/a.png"), {}, ""});
    // There is no wait before this check: the refusal must come during the call itself, because
    // the only pool thread is still blocked.
    ASSERT_TRUE(refused->answered());
    EXPECT_EQ(refused->response()->status, 503);
    EXPECT_EQ(refused->response()->body, "busy");
    EXPECT_FALSE(waiting->answered());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // With a single thread, this answer can come only after the blocking job has ended.
    waiting->wait();
    EXPECT_EQ(waiting->response()->status, 200);
}

TEST(RequestPoolTest, AFullPoolQueuesAndAFullQueueRefuses) {
    RequestPool pool(PoolLimits{2, 3});
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::atomic<int> done{0};
    auto blocking_job = [&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
        ++done;
    };
    int accepted = 0;
    for (int index = 0; index < 10; ++index) {
        accepted += pool.submit(blocking_job) ? 1 : 0;
    }
    // Two run, three wait; the others are refused, and nothing ends the program.
    EXPECT_GE(accepted, 3);
    EXPECT_LE(accepted, 5);
    EXPECT_LE(pool.thread_count(), 2U);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // Once the accepted jobs have run, the queue is empty again and the submit below finds room.
    while (done.load() < accepted) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(pool.submit([] {}));
}

TEST(RequestPoolTest, AThrowingJobDoesNotEndItsThread) {
    // With a single thread allowed, the second job depends on the pool surviving the first. If the
    // exception ended the thread without a replacement, `ran` would stay false and the loop would
    // not finish.
    RequestPool pool(PoolLimits{1, 10});
    std::atomic<bool> ran{false};
    EXPECT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(pool.submit([&] { ran = true; }));
    while (!ran.load()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(pool.thread_count(), 1U);
}

} // namespace
} // namespace zarvo::game
