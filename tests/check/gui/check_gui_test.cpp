// Checks, the background download and the news in the real launcher (WebKitGTK under Xvfb, test
// mode, a private network namespace with only loopback), against loopback content and site
// hosts of the test. The launcher's own log lines and the page's test_log lines are read back
// from its standard error.

#include "../../gui/launcher_process.hpp"
#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// GUI tests share the machine with the whole suite: generous waits, each for what it needs.
constexpr std::chrono::seconds patience{90};

// Script text that waits for the page interface, then runs `body` (statements that may use
// `log(tag, value)`, which writes "ui: <tag> <json>" through test_log).
std::string with_shell(std::string const& body) {
    return "(function go(){if(!window.zarvoShell){setTimeout(go,50);return;}"
           "var log=function(t,v){return zarvoShell.invoke('test_log',{msg:t+' '+JSON.stringify(v)}"
           ");};" +
           body + "})();";
}

class CheckGuiTest : public ::testing::Test {
protected:
    CheckGuiTest() {
        fs::create_directories(root_ / "home");
        testing::ContentBuilder builder;
        builder.add_generated_file("ui/start.bin", 3'000'000, 1, "base");
        builder.add_file("index.html", "<html>zarvo</html>", "base");
        builder.add_generated_file("maps/m1/tiles.bin", 400'000, 3, "hd1");
        builder.set_pack_group("hd1", "maps");
        builder.manifest().groups = {"maps"};
        builder.manifest().build = "2026.12.31-r7";
        builder.manifest().seq = 7;
        release_ = builder.build(root_ / "host");
        content_ = std::make_unique<testing::TestHost>(root_ / "host", "/desktop");
        content_->start();
        site_ = std::make_unique<testing::TestHost>();
        site_->start();
        environment_ = {
            {"ZO_TEST", "1"},
            {"ZO_NO_SELF_UPDATE", "1"},
            {"ZO_INSTALL_DIR", install().string()},
            {"ZO_PATCH_BASE", content_->base_url()},
            {"ZO_SITE", site_->origin()},
            {"ZO_HD_RATE", "0"},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"GDK_BACKEND", "x11"},
        };
    }
    ~CheckGuiTest() override {
        launcher_.reset();
        content_.reset();
        site_.reset();
    }

    fs::path install() const { return root_ / "game"; }

    void start(std::string const& script = {}) {
        fs::path const script_file = root_ / "script.txt";
        std::ofstream(script_file, std::ios::binary) << script;
        auto environment = environment_;
        environment["ZO_TEST_SCRIPT"] = script_file.string();
        launcher_ = std::make_unique<test::LauncherProcess>(ZARVO_LAUNCHER_PATH, environment);
    }

    // Runs `script` in "main" once the page is up (at 1 s; again at 3 and 6 s in case the page
    // was still loading, guarded so that it runs once per page).
    static std::string in_main(std::string const& script) {
        std::string const guarded =
            "(function(){if(window.__zarvoCheckStep)return;window.__zarvoCheckStep=true;" + script +
            "})();";
        return "1 main " + guarded + "\n3 main " + guarded + "\n6 main " + guarded + "\n";
    }

    std::string line(std::string const& prefix) {
        auto const found = launcher_->wait_for_prefix(prefix, patience);
        EXPECT_TRUE(found.has_value()) << "no line starting with " << prefix;
        return found.value_or("");
    }

    nlohmann::ordered_json logged(std::string const& tag) {
        std::string const text = line("ui: " + tag + " ");
        if (text.empty()) {
            return nullptr;
        }
        return nlohmann::ordered_json::parse(text.substr(5 + tag.size()), nullptr, false);
    }

    static nlohmann::ordered_json summary_of(std::string const& ready_line) {
        auto const brace = ready_line.find('{');
        if (brace == std::string::npos) {
            return nullptr;
        }
        return nlohmann::ordered_json::parse(ready_line.substr(brace), nullptr, false);
    }

    std::uint64_t pack_size(std::string const& name) const {
        for (auto const& pack : release_.packs) {
            if (pack.name == name) {
                return pack.size;
            }
        }
        return 0;
    }

    testing::TempFolder root_folder_;
    fs::path const root_ = root_folder_.path();
    testing::Release release_;
    std::unique_ptr<testing::TestHost> content_;
    std::unique_ptr<testing::TestHost> site_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<test::LauncherProcess> launcher_;
};

TEST_F(CheckGuiTest, FirstCheckOfAnEmptyFolderIsReadyAndTheBackgroundDownloadCompletesItsGroup) {
    start();
    std::string const ready = line("patch: ready build 2026.12.31-r7 seq 7 ");
    auto const summary = summary_of(ready);
    ASSERT_TRUE(summary.is_object()) << ready;
    EXPECT_EQ(summary["downloaded"], pack_size("base"));
    EXPECT_EQ(summary["repaired"], 0);
    EXPECT_EQ(summary["offline"], false);
    EXPECT_EQ(summary["files"], 3);
    EXPECT_EQ(line("hd: group "), "hd: group maps complete");
    // groups.json is written before the log line.
    std::ifstream groups(install() / "state" / "groups.json", std::ios::binary);
    std::string const text{std::istreambuf_iterator<char>(groups), {}};
    EXPECT_EQ(text, R"(["maps"])");
    EXPECT_TRUE(fs::is_regular_file(install() / "packs" / "hd1.zop"));
}

TEST_F(CheckGuiTest, ThePageReceivesThePhasesOfACheckAndASecondCheckAnswersFalse) {
    // The page's own first check meets a failing host and ends at once; the script then starts
    // one while the host is slow, and a second one right behind it. On a loaded machine the first
    // check can still be under way when the listener is in place: the phases of that check, up to
    // its error (the 503), are dropped, so that those of the script's check are what gets logged.
    content_->set_fault("latest.json", testing::Fault{.status = 503, .times = 1});
    content_->set_bandwidth(1'500'000);
    start(in_main(with_shell(
        "var phases=[];zarvoShell.listen('patch',function(e){var p=e.payload.phase;"
        "if(p==='error'&&String(e.payload.msg).indexOf('HTTP 503')>=0){phases=[];return;}"
        "if(phases[phases.length-1]!==p)phases.push(p);"
        "if(p==='ready'||p==='error'){log('phases',phases);log('final',e.payload);}})"
        ".then(function(){return zarvoShell.invoke('check',{repair:false});})"
        ".then(function(v){log('first',v);return zarvoShell.invoke('check',{repair:false});})"
        ".then(function(v){log('second',v);});")));
    EXPECT_THAT(line("patch: error "), HasSubstr("latest.json: HTTP 503"));
    EXPECT_EQ(logged("first"), true);
    EXPECT_EQ(logged("second"), false);
    auto const phases = logged("phases");
    ASSERT_TRUE(phases.is_array()) << phases;
    EXPECT_THAT(phases.get<std::vector<std::string>>(), ElementsAre("query", "download", "ready"));
    auto const final_event = logged("final");
    EXPECT_EQ(final_event["build"], "2026.12.31-r7");
    EXPECT_EQ(final_event["seq"], 7);
    auto const summary =
        nlohmann::ordered_json::parse(final_event["msg"].get<std::string>(), nullptr, false);
    EXPECT_EQ(summary["downloaded"], pack_size("base"));
}

TEST_F(CheckGuiTest, ClosedPortWithASavedManifestEndsReadyOffline) {
    testing::install_release(release_, install());
    testing::ClosedPort closed;
    environment_["ZO_PATCH_BASE"] = closed.origin() + "/desktop";
    start();
    EXPECT_THAT(line("version server: "), HasSubstr("offline: latest.json: "));
    auto const summary = summary_of(line("patch: ready build 2026.12.31-r7 seq 7 "));
    EXPECT_EQ(summary["offline"], true);
    EXPECT_EQ(summary["downloaded"], 0);
    EXPECT_EQ(summary["repaired"], 0);
}

class NewsGuiTest : public CheckGuiTest {
protected:
    void serve(std::string const& name, int status, std::string body) {
        site_->route("/gw/site/" + name + ".json",
                     [=](httplib::Request const&, httplib::Response& response) {
                         response.status = status;
                         response.set_content(body, "application/json");
                     });
    }
    nlohmann::ordered_json news() {
        start(in_main(with_shell("zarvoShell.invoke('news').then(function(v){log('news',v);},"
                                 "function(e){log('news-error',String(e));});")));
        return logged("news");
    }
};

TEST_F(NewsGuiTest, SiteUp) {
    serve("news", 200, R"({"items":[{"pinned":true,"title":"T","date":"31.12.2026","body":"B"}]})");
    serve("status", 200, R"({"ok":true,"online":5})");
    EXPECT_EQ(news().dump(), R"({"news":{"items":[{"pinned":true,"title":"T","date":"31.12.2026",)"
                             R"("body":"B"}]},"status":{"ok":true,"online":5}})");
}

TEST_F(NewsGuiTest, SiteDown) {
    testing::ClosedPort closed;
    environment_["ZO_SITE"] = closed.origin();
    EXPECT_EQ(news().dump(), R"({"news":null,"status":null})");
}

TEST_F(NewsGuiTest, SiteHalfUp) {
    serve("news", 200, R"({"items":[]})");
    site_->route("/gw/site/status.json", [](httplib::Request const&, httplib::Response& response) {
        response.status = 502;
        response.set_content("<html>bad gateway</html>", "text/html");
    });
    EXPECT_EQ(news().dump(), R"({"news":{"items":[]},"status":null})");
}

} // namespace
} // namespace zarvo
