// The real launcher in real windows (Xvfb, its own D-Bus session, a private network namespace
// with only loopback), driven by test scripts: what the page's bridge answers and refuses, and
// the hand-over of a second start.

#include "app/test_harness.hpp"
#include "launcher_process.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds patience{40};

// Waits until the page interface exists, then runs `body` (a function of no arguments) and logs
// what it resolves to, or "error <text>", through test_log under `tag`.
std::string logged_call(std::string const& tag, std::string const& body) {
    return "(function go(){if(!window.zarvoShell){setTimeout(go,100);return;}"
           "Promise.resolve().then(" +
           body + ").then(function(v){return zarvoShell.invoke('test_log',{msg:'" + tag +
           " '+JSON.stringify(v)});},function(e){return zarvoShell.invoke('test_log',{msg:'" + tag +
           " error '+e});});})();";
}

class LauncherGuiTest : public ::testing::Test {
protected:
    LauncherGuiTest() {
        environment_ = {
            {"ZO_TEST", "1"},
            {"ZO_NO_SELF_UPDATE", "1"},
            {"ZO_INSTALL_DIR", (root_ / "game").string()},
            // Closed loopback ports: the page's own first check and news fail at once, offline.
            {"ZO_PATCH_BASE", "http://127.0.0.1:9/desktop"},
            {"ZO_SITE", "http://127.0.0.1:9"},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"GDK_BACKEND", "x11"},
        };
        fs::create_directories(root_ / "home");
    }

    std::unique_ptr<test::LauncherProcess> start(std::string const& script) {
        fs::path const script_file = root_ / "script.txt";
        std::ofstream(script_file, std::ios::binary) << script;
        auto environment = environment_;
        environment["ZO_TEST_SCRIPT"] = script_file.string();
        return std::make_unique<test::LauncherProcess>(ZARVO_LAUNCHER_PATH, environment);
    }

    // Test-script lines that run `script` in "main" at 1, 3 and 6 s, once per page: a step that
    // comes while the page is still loading runs in a document that the page then replaces, so a
    // later one does the work instead.
    std::string in_main(std::string const& script) {
        std::string const key = "__zarvoStep" + std::to_string(++steps_);
        std::string const guarded =
            "(function(){if(window." + key + ")return;window." + key + "=true;" + script + "})();";
        return "1 main " + guarded + "\n3 main " + guarded + "\n6 main " + guarded + "\n";
    }

    // The JSON that the page logged under `tag`.
    nlohmann::ordered_json logged(test::LauncherProcess& launcher, std::string const& tag) {
        auto const line = launcher.wait_for_prefix("ui: " + tag + " ", patience);
        EXPECT_TRUE(line.has_value()) << "no line for " << tag;
        if (!line) {
            return nullptr;
        }
        std::string const text = line->substr(5 + tag.size());
        EXPECT_FALSE(text.starts_with("error")) << text;
        return nlohmann::ordered_json::parse(text, nullptr, false);
    }

    fs::path settings_file() const { return root_ / "config" / ZARVO_APP_ID / "settings.json"; }

    testing::TempFolder root_folder_;
    fs::path const root_ = root_folder_.path();
    std::map<std::string, std::string> environment_;
    int steps_ = 0;
};

TEST_F(LauncherGuiTest, StartLineNamesVersionAndPid) {
    auto launcher = start("");
    auto const line = launcher->wait_for_prefix("launcher ", patience);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "launcher 0.2.0 start (pid " + std::to_string(launcher->pid()) + ")");
    // The install folder is recorded for outside readers, right after the start line.
    fs::path const recorded = root_ / "config" / ZARVO_APP_ID / "install_dir.txt";
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (!fs::exists(recorded) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    std::ifstream file(recorded, std::ios::binary);
    std::string const bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(bytes.size(), 2 + 2 * (root_ / "game").string().size());
}

TEST_F(LauncherGuiTest, InfoThroughTheBridgeHasItsExactKeys) {
    auto launcher =
        start(in_main(logged_call("info", "function(){return zarvoShell.invoke('info');}")));
    nlohmann::ordered_json const info = logged(*launcher, "info");
    ASSERT_TRUE(info.is_object()) << info;
    std::vector<std::string> keys;
    for (auto const& item : info.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"install_dir", "build", "seq", "launcher", "lang",
                                              "os", "autoplay", "free"}));
    EXPECT_EQ(info["install_dir"], (root_ / "game").string());
    EXPECT_EQ(info["build"], "");
    EXPECT_EQ(info["seq"], 0);
    EXPECT_EQ(info["launcher"], "0.2.0");
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["autoplay"], false);
    EXPECT_GT(info["free"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(launcher->wait_for_prefix("test script: 1s main", patience).has_value());
}

TEST_F(LauncherGuiTest, SetLangThenInfoReportsTheLanguage) {
    auto launcher = start(
        in_main(logged_call("lang", "function(){return zarvoShell.invoke('set_lang',{lang:'en'})"
                                    ".then(function(){return zarvoShell.invoke('info');})"
                                    ".then(function(i){return i.lang;});}")));
    EXPECT_EQ(logged(*launcher, "lang"), "en");
    std::ifstream file(settings_file(), std::ios::binary);
    std::string const text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "{\n  \"install_dir\": null,\n  \"lang\": \"en\",\n  \"hd_rate_mb\": null\n}");
}

TEST_F(LauncherGuiTest, UnknownCommandIsRefused) {
    auto launcher =
        start(in_main(logged_call("unknown",
                                  "function(){return zarvoShell.invoke('no_such_command',{});}")) +
              in_main(logged_call(
                  "badargs", "function(){return zarvoShell.invoke('hd_pause',{paused:'x'});}")));
    EXPECT_EQ(launcher->wait_for_prefix("ui: unknown ", patience),
              "ui: unknown error command no_such_command not found");
    auto const bad = launcher->wait_for_prefix("ui: badargs ", patience);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(*bad, "ui: badargs error invalid args `paused` for command `hd_pause`: invalid type: "
                    "string \"x\", expected a boolean");
}

TEST_F(LauncherGuiTest, FrameGetsNoAnswer) {
    // A frame of the launcher page tries the page interface, the relay's DOM event and the
    // message handler; it reports through the top page, which alone can log.
    std::string const frame_script =
        "<script>var answered=false;"
        "document.addEventListener('zarvo-shell:reply',function(){answered=true;});"
        "document.dispatchEvent(new CustomEvent('zarvo-shell:call',{detail:JSON.stringify("
        "{id:1,cmd:'set_lang',args:{lang:'frame'}})}));"
        "var direct=!!(window.webkit&&window.webkit.messageHandlers&&"
        "window.webkit.messageHandlers.zarvoBridge);"
        "setTimeout(function(){parent.postMessage('frame '+typeof window.zarvoShell+' '+direct+"
        "' '+answered,'*');},1500);</script>";
    std::string const page_script =
        "(function go(){if(!window.zarvoShell||!document.body){setTimeout(go,100);return;}"
        "window.addEventListener('message',function(e){zarvoShell.invoke('test_log',{msg:String("
        "e.data)});});var f=document.createElement('iframe');f.srcdoc=" +
        nlohmann::json(frame_script).dump() + ";document.body.appendChild(f);})();";
    auto launcher = start(in_main(page_script));
    auto const line = launcher->wait_for_prefix("ui: frame ", patience);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "ui: frame undefined false false");
    EXPECT_FALSE(
        fs::exists(settings_file()) &&
        std::string(std::istreambuf_iterator<char>(std::ifstream(settings_file()).rdbuf()), {})
                .find("frame") != std::string::npos);
}

TEST_F(LauncherGuiTest, ScriptLinesForAbsentWindowsAndClose) {
    auto launcher = start("# comment\n0.5 game void 0\nnan main never\n1 @close ghost\n"
                          "2 @close main\n");
    EXPECT_TRUE(launcher->wait_for_prefix("test script: 0.5s no window game", patience));
    EXPECT_TRUE(launcher->wait_for_prefix("test script: 1s close ghost", patience));
    EXPECT_TRUE(launcher->wait_for_prefix("test script: 2s close main", patience));
    // Closing the last window ends the program.
    EXPECT_EQ(launcher->wait_for_exit(patience), 0);
    for (std::string const& line : launcher->lines()) {
        EXPECT_EQ(line.find("never"), std::string::npos) << line;
    }
}

TEST_F(LauncherGuiTest, SnapshotProbeStopsAnimationsOfVisibleWindows) {
    // The probe's animation stop is a style element that stays 1.5 s; the page looks for it.
    environment_["ZO_SNAP"] = (root_ / "snaps").string();
    environment_["ZO_SNAP_AT"] = "x, 1";
    // Looked for from three moments, so that one of them runs in the loaded page.
    std::string const look =
        " main (function look(n){var found=Array.prototype.some.call("
        "document.querySelectorAll('style'),function(s){return "
        "s.textContent.indexOf('animation:none!important')>=0;});"
        "if(found||n>200){zarvoShell.invoke('test_log',{msg:'snap '+found});return;}"
        "setTimeout(function(){look(n+1);},50);})(0)\n";
    auto launcher = start("0.5" + look + "0.8" + look + "1.1" + look);
    EXPECT_TRUE(launcher->wait_for_prefix("ui: snap true", patience).has_value());
    // The probe writes no file of its own.
    EXPECT_FALSE(fs::exists(root_ / "snaps"));
}

TEST_F(LauncherGuiTest, TheSnapshotProbeRunsInARealPageAndPostsItsReport) {
    // The probe is meant for the game page; here it runs once in the launcher page, whose fetch
    // of the report address hands the body to test_log instead.
    std::string const catch_report =
        "var send=window.fetch;window.fetch=function(address,options){if(address==='/__test/"
        "report'){zarvoShell.invoke('test_log',{msg:'probe '+options.body});return "
        "Promise.resolve(new Response(''));}return send.apply(this,arguments);};";
    std::string const probe = nlohmann::json(std::string(probe_script())).dump();
    auto launcher = start(in_main(catch_report + "window.eval(" + probe + ");"));
    nlohmann::ordered_json const report = logged(*launcher, "probe");
    ASSERT_TRUE(report.is_object()) << report.dump();
    std::vector<std::string> keys;
    for (auto const& item : report.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "rafHz", "text", "inputs", "map", "mapHd",
                                              "hdTile", "hdTileStatus", "view"}));
    EXPECT_EQ(report["title"], "Zarvo Online");
    EXPECT_TRUE(report["rafHz"].is_number() || report["rafHz"] == "throttled") << report["rafHz"];
    EXPECT_EQ(report["map"], "1002/remake_n");
    EXPECT_EQ(report["mapHd"], "err"); // the launcher page has no map to fetch
    EXPECT_EQ(report["hdTileStatus"], 0);
    EXPECT_EQ(report["view"]["iw"], 900);
    EXPECT_EQ(report["view"]["ih"], 560);
    EXPECT_FALSE(report["inputs"].empty());
}

TEST_F(LauncherGuiTest, SecondStartIsHandedToTheFirst) {
    auto first = start("");
    ASSERT_TRUE(first->wait_for_prefix("launcher 0.2.0 start", patience).has_value());
    auto second = start("");
    EXPECT_EQ(second->wait_for_exit(patience), 0);
    EXPECT_TRUE(
        first->wait_for_prefix("single instance: a second start was handed to this one", patience)
            .has_value());
    for (std::string const& line : second->lines()) {
        EXPECT_FALSE(line.starts_with("launcher ")) << line;
    }
}

TEST_F(LauncherGuiTest, WithoutADisplayOneLineAndStatusOne) {
    environment_["DISPLAY"] = "";
    environment_["WAYLAND_DISPLAY"] = "";
    environment_.erase("GDK_BACKEND");
    auto launcher = start("");
    EXPECT_EQ(launcher->wait_for_exit(patience), 1);
    EXPECT_EQ(launcher->lines(),
              std::vector<std::string>{"error while running the launcher: cannot open a display"});
}

} // namespace
} // namespace zarvo
