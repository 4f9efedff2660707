// The launcher page in the real launcher window (WebKitGTK under Xvfb, in test mode, inside a
// private network namespace), driven by test scripts and read back through window.zoReport,
// whose "ui: <tag> <json>" lines the program writes to its standard error. The content host and
// the game site are loopback hosts of the test.

#include "../../gui/launcher_process.hpp"
#include "support/content_builder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

// GUI tests share the machine with the whole test suite: waits are generous, and every step
// waits for what it needs on the page rather than for a moment.
constexpr std::chrono::seconds patience{90};

// Script text that waits (up to 75 s) until `condition` holds on the page, then reports under
// `tag`; on time-out it reports under "<tag>-timeout" so the test sees what the page showed.
std::string report_when(std::string const& tag, std::string const& condition) {
    return "(function(){var end=Date.now()+75000;(function go(){var ok=false;try{ok=!!window."
           "zoReport&&!!(" +
           condition +
           ");}catch(e){}if(!ok){if(Date.now()<end){setTimeout(go,20);}else{window.zoReport('" +
           tag + "-timeout');}return;}window.zoReport('" + tag + "');})();})();";
}

// Script text that runs `action` as soon as `condition` holds on the page.
std::string then_when(std::string const& condition, std::string const& action) {
    return "(function go(){var ok=false;try{ok=!!window.zoReport&&!!(" + condition +
           ");}catch(e){}if(!ok){setTimeout(go,20);return;}" + action + "})();";
}

// Script text that runs `action` once the page's script has installed its hooks.
std::string once_loaded(std::string const& action) {
    return "(function go(){if(!window.zoReport){setTimeout(go,50);return;}" + action + "})();";
}

std::string const phase_text = "document.getElementById('phase').textContent";
std::string const phase_class = "document.getElementById('phase').className";
std::string const news_loaded = "document.getElementById('srvDot').className!=='dot'";

// Records every text the phase line shows and logs the list under "phases" on request.
std::string const record_phases =
    "(function go(){var p=document.getElementById('phase');if(!p||!window.zoReport){"
    "setTimeout(go,20);return;}var seen=[p.textContent];new MutationObserver(function(){"
    "var t=p.textContent;if(seen[seen.length-1]!==t)seen.push(t);}).observe(p,{childList:true,"
    "characterData:true,subtree:true});window.zoPhases=function(){return zarvoShell.invoke("
    "'test_log',{msg:'phases '+JSON.stringify(seen)});};})();";

struct Report {
    std::string tag;
    // Mutable so that a test reading a key the page did not send gets null, not undefined
    // behaviour, and fails on the comparison.
    mutable nlohmann::ordered_json shown = nlohmann::ordered_json::object();
};

// Twelve news items: the first pinned, the second with a title that looks like markup.
std::string news_document() {
    nlohmann::json items = nlohmann::json::array();
    for (int index = 0; index < 12; ++index) {
        std::string const title =
            index == 1 ? std::string("<b>Bold</b> & <img src=x>") : "Item " + std::to_string(index);
        items.push_back({{"pinned", index == 0},
                         {"title", title},
                         {"date", "0" + std::to_string(index % 9 + 1) + ".12.2026"},
                         {"body", "First  line\n\nsecond line"}});
    }
    return nlohmann::json{{"items", items}}.dump();
}

void write_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class PageWindowTest : public ::testing::Test {
protected:
    PageWindowTest() {
        std::string pattern = (fs::temp_directory_path() / "zarvo-page-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        write_file(root_ / "site" / "gw" / "site" / "news.json", news_document());
        write_file(root_ / "site" / "gw" / "site" / "status.json", R"({"ok":true,"online":321})");
        site_ = std::make_unique<testing::TestHost>(root_ / "site");
        site_->start();
        fs::create_directories(root_ / "home");
        environment_ = {
            {"ZO_TEST", "1"},
            {"ZO_NO_SELF_UPDATE", "1"},
            {"ZO_PATCH_BASE", closed_.origin() + "/desktop"},
            {"ZO_SITE", site_->origin()},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"GDK_BACKEND", "x11"},
            {"LANG", "tr_TR.UTF-8"},
        };
        choose(install_dir(), "tr");
    }
    ~PageWindowTest() override {
        content_.reset();
        site_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path install_dir() const { return root_ / "install" / "Zarvo Online"; }
    fs::path settings_file() const { return root_ / "config" / ZARVO_APP_ID / "settings.json"; }

    // The player's saved choices, as the settings file holds them.
    void choose(fs::path const& folder, std::optional<std::string> lang) {
        nlohmann::ordered_json settings = {{"install_dir", folder.string()},
                                           {"lang", lang ? nlohmann::json(*lang) : nullptr},
                                           {"hd_rate_mb", nullptr}};
        write_file(settings_file(), settings.dump(2));
    }

    // A release of two base packs and a background pack, served at `/desktop`, with the host's
    // answers slowed to `bytes_per_second` so that the download can be watched.
    void serve_release(std::uint64_t bytes_per_second, std::uint64_t background_bytes = 700'000) {
        testing::ContentBuilder builder;
        builder.add_generated_file("ui/start.bin", 600'000, 1, "base");
        builder.add_generated_file("ui/more.bin", 500'000, 2, "base2");
        builder.add_generated_file("maps/m1/tiles.bin", background_bytes, 3, "hd1");
        builder.set_pack_group("hd1", "maps");
        builder.manifest().groups = {"maps"};
        builder.manifest().build = "2026.12.30-r4411";
        release_ = builder.build(root_ / "host" / "desktop");
        content_ = std::make_unique<testing::TestHost>(root_ / "host" / "desktop", "/desktop");
        content_->set_bandwidth(bytes_per_second);
        content_->start();
        environment_["ZO_PATCH_BASE"] = content_->base_url();
    }

    // Starts the launcher with a test script made of `steps`, each "<seconds> main <script>".
    // A script handed to the window before the launcher page has replaced the first document
    // would be lost with it, and under load the page can take seconds to come; so each step is
    // handed over again and again for a while, and runs once, on the launcher page only.
    std::unique_ptr<test::LauncherProcess> start(std::vector<std::string> const& steps) {
        std::vector<std::pair<double, std::string>> lines;
        for (std::size_t index = 0; index < steps.size(); ++index) {
            std::string const& step = steps[index];
            auto const first_space = step.find(' ');
            auto const second_space = step.find(' ', first_space + 1);
            double const seconds = std::stod(step.substr(0, first_space));
            std::string const label = step.substr(first_space + 1, second_space - first_space - 1);
            std::string const id = std::to_string(index);
            std::string const guarded =
                "(function(){var d=window.zoStepsRun=window.zoStepsRun||{};if(d[" + id +
                "]||!document.getElementById('app'))return;d[" + id + "]=1;" +
                step.substr(second_space + 1) + "})();";
            for (double const delay : {0.0, 0.5, 1.0, 2.0, 3.0, 5.0, 8.0, 13.0, 21.0}) {
                lines.emplace_back(seconds + delay, label + " " + guarded);
            }
        }
        std::stable_sort(lines.begin(), lines.end(), [](auto const& left, auto const& right) {
            return left.first < right.first;
        });
        std::string script;
        for (auto const& [seconds, rest] : lines) {
            std::ostringstream line;
            line << seconds << " " << rest << "\n";
            script += line.str();
        }
        fs::path const script_file = root_ / "script.txt";
        std::ofstream(script_file, std::ios::binary) << script;
        auto environment = environment_;
        environment["ZO_TEST_SCRIPT"] = script_file.string();
        return std::make_unique<test::LauncherProcess>(ZARVO_LAUNCHER_PATH, environment);
    }

    static Report report(test::LauncherProcess& launcher, std::string const& tag) {
        auto const line = launcher.wait_for_line(
            [&](std::string const& text) {
                return text.starts_with("ui: " + tag + " ") ||
                       text.starts_with("ui: " + tag + "-timeout ");
            },
            patience);
        EXPECT_TRUE(line.has_value()) << "no report " << tag;
        if (!line) {
            return {tag};
        }
        std::string const message = line->substr(4);
        auto const space = message.find(' ');
        Report result{message.substr(0, space),
                      nlohmann::ordered_json::parse(message.substr(space + 1), nullptr, false)};
        EXPECT_EQ(result.tag, tag) << result.shown.dump();
        return result;
    }

    static std::vector<std::string> phases(test::LauncherProcess& launcher) {
        auto const line = launcher.wait_for_prefix("ui: phases ", patience);
        EXPECT_TRUE(line.has_value());
        if (!line) {
            return {};
        }
        return nlohmann::json::parse(line->substr(11)).get<std::vector<std::string>>();
    }

    fs::path root_;
    testing::ClosedPort closed_;
    std::unique_ptr<testing::TestHost> site_;
    std::unique_ptr<testing::TestHost> content_;
    testing::Release release_;
    std::map<std::string, std::string> environment_;
};

TEST_F(PageWindowTest, OfflineStartShowsTurkishRetryAndTheCard) {
    auto launcher =
        start({"1 main " + report_when("offline", phase_class + "==='err'&&" + news_loaded)});
    Report const offline = report(*launcher, "offline");
    auto const& shown = offline.shown;
    std::vector<std::string> keys;
    for (auto const& item : shown.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"lang", "phase", "phaseClass", "detail", "play",
                                              "playDisabled", "repairDisabled", "srv", "srvDot",
                                              "news", "build", "folder", "free", "hd", "labels"}));
    EXPECT_EQ(shown["lang"], "tr");
    EXPECT_EQ(shown["phase"],
              "Yama sunucusuna ulaşılamıyor. İnternet bağlantını denetleyip tekrar dene.");
    EXPECT_EQ(shown["detail"], "");
    EXPECT_EQ(shown["play"], "TEKRAR DENE");
    EXPECT_EQ(shown["playDisabled"], false);
    EXPECT_EQ(shown["repairDisabled"], false);
    EXPECT_EQ(shown["build"], "-");
    EXPECT_EQ(shown["folder"], install_dir().string());
    EXPECT_NE(shown["free"], "-");
    EXPECT_EQ(shown["hd"], "");
    EXPECT_EQ(shown["labels"],
              (nlohmann::json{"Sunucu açık · 321 çevrimiçi", "Duyurular", "Oyun sürümü",
                              "Başlatıcı", "Kurulum klasörü", "Boş alan"}));
}

TEST_F(PageWindowTest, NewsShowsEightOfTwelveAsPlainText) {
    auto launcher = start({"1 main " + report_when("news", news_loaded)});
    Report const news = report(*launcher, "news");
    ASSERT_EQ(news.shown["news"].size(), 8u) << news.shown.dump();
    EXPECT_EQ(news.shown["news"][0], "SABİTItem 001.12.2026First line second line");
    EXPECT_EQ(news.shown["news"][1], "<b>Bold</b> & <img src=x>02.12.2026First line second line");
    EXPECT_EQ(news.shown["news"][7], "Item 708.12.2026First line second line");
    EXPECT_EQ(news.shown["srv"], "Sunucu açık · 321 çevrimiçi");
    EXPECT_EQ(news.shown["srvDot"], "dot on");
}

TEST_F(PageWindowTest, UnreachableSiteShowsNoNewsAndServerOff) {
    environment_["ZO_SITE"] = closed_.origin();
    auto launcher = start({"1 main " + report_when("nosite", news_loaded)});
    Report const shown = report(*launcher, "nosite");
    EXPECT_EQ(shown.shown["news"], (nlohmann::json{"Duyurular alınamadı."}));
    EXPECT_EQ(shown.shown["srv"], "Sunucuya ulaşılamadı");
    EXPECT_EQ(shown.shown["srvDot"], "dot off");
}

TEST_F(PageWindowTest, WithoutASavedLanguageTheWebViewLanguageDecides) {
    choose(install_dir(), std::nullopt);
    auto launcher = start({"1 main " + once_loaded("zarvoShell.invoke('test_log',{msg:'webview '+"
                                                   "JSON.stringify(navigator.language||'')});"),
                           "1.5 main " + report_when("chosen", news_loaded)});
    auto const line = launcher->wait_for_prefix("ui: webview ", patience);
    ASSERT_TRUE(line.has_value());
    std::string language = nlohmann::json::parse(line->substr(12)).get<std::string>();
    for (auto& character : language) {
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    std::string const expected = language.empty() || language.starts_with("tr") ? "tr" : "en";
    Report const chosen = report(*launcher, "chosen");
    EXPECT_EQ(chosen.shown["lang"], expected) << language;
    EXPECT_EQ(chosen.shown["labels"][1], expected == "tr" ? "Duyurular" : "News");
}

TEST_F(PageWindowTest, SavedEnglishWinsAndTheHeaderButtonSwitchesBack) {
    choose(install_dir(), "en");
    auto launcher = start({"1 main " + then_when(phase_class + "==='err'&&" + news_loaded,
                                                 "window.zoReport('en');document.getElementById("
                                                 "'langBtn').click();window.zoReport('tr');")});
    Report const english = report(*launcher, "en");
    EXPECT_EQ(english.shown["lang"], "en");
    EXPECT_EQ(english.shown["phase"],
              "The patch server cannot be reached. Check your internet connection and try again.");
    EXPECT_EQ(english.shown["play"], "RETRY");
    EXPECT_EQ(english.shown["srv"], "Server online · 321 playing");
    EXPECT_EQ(english.shown["labels"][1], "News");
    Report const turkish = report(*launcher, "tr");
    EXPECT_EQ(turkish.shown["play"], "TEKRAR DENE");
    EXPECT_EQ(turkish.shown["labels"][2], "Oyun sürümü");
    std::ifstream file(settings_file());
    nlohmann::json const saved = nlohmann::json::parse(file, nullptr, false);
    EXPECT_EQ(saved.value("lang", ""), "tr");
}

// The texts of the phases of a check in one language.
struct PhaseTexts {
    std::string lang;
    std::string play;
    std::string download; // phase line prefix while downloading
    std::string left;     // the remaining-size part of the detail line
    std::string ready;
    std::string downloaded; // end of the ready detail line after a download
    std::string verify;
    std::string repairing;
    std::string repaired_one;
};

void PrintTo(PhaseTexts const& texts, std::ostream* out) {
    *out << texts.lang;
}

PhaseTexts const turkish{"tr",
                         "OYNA",
                         "Yama indiriliyor · ",
                         " kaldı",
                         "Oyun güncel. İyi eğlenceler!",
                         " indirildi.",
                         "Dosyalar doğrulanıyor · ",
                         "Bozuk dosyalar onarılıyor · ",
                         "1 dosya onarıldı."};
PhaseTexts const english{"en",
                         "PLAY",
                         "Downloading patch · ",
                         " left",
                         "The game is up to date. Have fun!",
                         " downloaded.",
                         "Verifying files · ",
                         "Repairing damaged files · ",
                         "1 files repaired."};

class PagePhasesTest : public PageWindowTest, public ::testing::WithParamInterface<PhaseTexts> {};

bool any_starts_with(std::vector<std::string> const& texts, std::string const& prefix) {
    for (auto const& text : texts) {
        if (text.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

std::string quoted(std::string const& text) {
    return nlohmann::json(text).dump();
}

// A text the page reported, or "" when it sent none.
std::string text_of(nlohmann::ordered_json const& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

TEST_P(PagePhasesTest, FirstCheckDownloadsThenIsReady) {
    PhaseTexts const& texts = GetParam();
    choose(install_dir(), texts.lang);
    serve_release(250'000);
    auto launcher = start(
        {"0.5 main " + record_phases,
         "0.5 main " + report_when("downloading",
                                   phase_text + ".indexOf(" + quoted(texts.download) + ")===0"),
         "1 main " + report_when("ready", phase_class + "==='ok'"),
         "1.5 main " +
             once_loaded("(function go(){if(document.getElementById('phase').className!=='ok'||"
                         "!window.zoPhases){setTimeout(go,50);return;}window.zoPhases();})();")});
    Report const downloading = report(*launcher, "downloading");
    EXPECT_EQ(downloading.shown["playDisabled"], true);
    EXPECT_EQ(downloading.shown["repairDisabled"], true);
    EXPECT_EQ(downloading.shown["play"], texts.play);
    std::string const detail = text_of(downloading.shown["detail"]);
    EXPECT_NE(detail.find(" / "), std::string::npos) << detail;
    EXPECT_NE(detail.find(texts.left), std::string::npos) << detail;

    Report const ready = report(*launcher, "ready");
    EXPECT_EQ(ready.shown["phase"], texts.ready);
    EXPECT_EQ(ready.shown["phaseClass"], "ok");
    std::string const ready_detail = text_of(ready.shown["detail"]);
    EXPECT_TRUE(ready_detail.ends_with(texts.downloaded)) << ready_detail;
    EXPECT_EQ(ready.shown["play"], texts.play);
    EXPECT_EQ(ready.shown["playDisabled"], false);
    EXPECT_EQ(ready.shown["build"], "2026.12.30");

    auto const seen = phases(*launcher);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), texts.ready);
    EXPECT_TRUE(any_starts_with(seen, texts.download)) << nlohmann::json(seen).dump();
}

TEST_F(PageWindowTest, CheckRefusedWhileOneRunsSaysAnotherTaskIsRunning) {
    serve_release(150'000);
    choose(install_dir(), "en");
    // The Repair button is disabled while the first check runs; the test frees it to send a
    // second check, which the program refuses. The refusal shows until the running check's next
    // event, so the report is taken as soon as it appears.
    auto launcher = start(
        {"1 main " + once_loaded("var p=document.getElementById('phase');"
                                 "(function go(){if(p.textContent.indexOf('Downloading patch')"
                                 "!==0){setTimeout(go,20);return;}var r=document."
                                 "getElementById('repairBtn');r.disabled=false;r.click();"
                                 "(function seen(){if(p.className!=='err'){setTimeout(seen,5);"
                                 "return;}window.zoReport('refused');})();})();")});
    Report const refused = report(*launcher, "refused");
    EXPECT_EQ(refused.shown["phase"], "Error: Another task is running.");
    EXPECT_EQ(refused.shown["playDisabled"], true);
    EXPECT_EQ(refused.shown["repairDisabled"], true);
}

TEST_F(PageWindowTest, FolderChangeMovesAndChecksTheNewFolder) {
    fs::path const moved = root_ / "elsewhere" / "Zarvo Online";
    auto launcher = start(
        {"1 main " + then_when(phase_class + "==='err'",
                               "window.zoReport('before');window.zoChangeFolder(" +
                                   nlohmann::json(moved.string()).dump() + ");"),
         "2.5 main " +
             report_when("after", "(document.getElementById('folder').textContent===" +
                                      nlohmann::json(moved.string()).dump() + "&&" + phase_class +
                                      "==='err')||" + phase_text + ".indexOf('not found')>=0")});
    Report const before = report(*launcher, "before");
    EXPECT_EQ(before.shown["folder"], install_dir().string());
    Report const after = report(*launcher, "after");
    // The program has the command: an answer that it does not is a failure, never a skip.
    EXPECT_EQ(after.shown["phase"].get<std::string>().find("not found"), std::string::npos)
        << after.shown["phase"];
    EXPECT_EQ(after.shown["folder"], moved.string());
    EXPECT_EQ(after.shown["play"], "TEKRAR DENE");
    std::ifstream file(settings_file());
    nlohmann::json const saved = nlohmann::json::parse(file, nullptr, false);
    EXPECT_EQ(saved.value("install_dir", ""), moved.string());
}

TEST_F(PageWindowTest, BackgroundDownloadLinePausesAndResumes) {
    serve_release(0, 3'000'000);
    environment_["ZO_HD_RATE"] = "0.3";
    std::string const line = "document.getElementById('hdText').textContent";
    std::string const button = "document.getElementById('hdBtn')";
    auto launcher = start(
        {"1 main " + report_when("running", "!document.getElementById('hdLine').hidden&&" + line +
                                                ".indexOf('Kalan oyun dosyaları: %')===0&&" + line +
                                                ".indexOf('duraklatıldı')<0"),
         "1.2 main " + once_loaded("(function go(){var l=document.getElementById('hdLine');if(l."
                                   "hidden){setTimeout(go,20);return;}" +
                                   button + ".click();window.zoReport('paused');" + button +
                                   ".click();window.zoReport('resumed');})();"),
         "1.5 main " + report_when("done", line + "==='Tüm oyun dosyaları hazır'")});
    Report const running = report(*launcher, "running");
    std::string const running_text = text_of(running.shown["hd"]);
    EXPECT_NE(running_text.find(" / "), std::string::npos) << running_text;
    Report const paused = report(*launcher, "paused");
    std::string const paused_text = text_of(paused.shown["hd"]);
    EXPECT_NE(paused_text.find(" (duraklatıldı) · "), std::string::npos) << paused_text;
    Report const resumed = report(*launcher, "resumed");
    std::string const resumed_text = text_of(resumed.shown["hd"]);
    EXPECT_EQ(resumed_text.find("duraklatıldı"), std::string::npos) << resumed_text;
    Report const done = report(*launcher, "done");
    EXPECT_EQ(done.shown["hd"], "Tüm oyun dosyaları hazır");
}

TEST_P(PagePhasesTest, RepairVerifiesAndRewritesADamagedFile) {
    PhaseTexts const& texts = GetParam();
    choose(install_dir(), texts.lang);
    serve_release(0);
    {
        // A first start installs the game and records its packs as known good.
        auto first = start({});
        ASSERT_TRUE(first->wait_for_prefix("patch: ready ", patience).has_value());
        ASSERT_TRUE(first->wait_for_prefix("hd: group maps complete", patience).has_value());
    }
    // Then one byte of the first base pack changes behind the program's back, size and time
    // kept: its one entry no longer matches, which only a repair notices.
    fs::path const pack = install_dir() / "packs" / "base.zop";
    auto const written = fs::last_write_time(pack);
    auto const middle = static_cast<std::streamoff>(fs::file_size(pack) / 2);
    {
        std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(middle);
        char byte = 0;
        file.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x5a);
        file.seekp(middle);
        file.write(&byte, 1);
    }
    fs::last_write_time(pack, written);
    std::string const repaired_shown =
        "document.getElementById('pdetail').textContent===" + quoted(texts.repaired_one);
    auto launcher = start(
        {"1 main " + record_phases,
         "1 main " + once_loaded("(function go(){if(document.getElementById('phase').className!=="
                                 "'ok'||!window.zoPhases){setTimeout(go,20);return;}document."
                                 "getElementById('repairBtn').click();})();"),
         "1.5 main " + report_when("repaired", repaired_shown),
         "1.5 main " + once_loaded("(function go(){if(!(" + repaired_shown +
                                   ")){setTimeout(go,20);return;}window.zoPhases();})();")});
    Report const repaired = report(*launcher, "repaired");
    EXPECT_EQ(repaired.shown["phase"], texts.ready);
    EXPECT_EQ(repaired.shown["detail"], texts.repaired_one);
    auto const seen = phases(*launcher);
    EXPECT_TRUE(any_starts_with(seen, texts.verify)) << nlohmann::json(seen).dump();
    EXPECT_TRUE(any_starts_with(seen, texts.repairing)) << nlohmann::json(seen).dump();
}

// A read-only state folder: a read-only bind mount in a mount namespace of this test program
// (which the launcher inherits), since tests run as root and file modes do not stop root. (A
// failure to make the packs folder carries the install folder in front of its "disk:" text, and
// the page shows that one unexplained, as any other text.)
TEST_F(PageWindowTest, ReadOnlyStateFolderExplainsTheDiskError) {
    fs::path const state = install_dir() / "state";
    fs::create_directories(install_dir() / "packs");
    fs::create_directories(state);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, state.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    }
    serve_release(0);
    auto launcher = start({"1 main " + report_when("disk", phase_class + "==='err'")});
    Report const disk = report(*launcher, "disk");
    EXPECT_EQ(disk.shown["phase"],
              "Diskte yer yok ya da kurulum klasörüne yazılamıyor (not writable Read-only file "
              "system). Yer açıp tekrar dene veya Ayarlar’dan başka bir klasör seç.");
    EXPECT_EQ(disk.shown["play"], "TEKRAR DENE");
    ::umount2(state.c_str(), MNT_DETACH);
}

TEST_F(PageWindowTest, InstalledGameWithoutTheHostIsReadyOfflineAndRepairNeedsTheHost) {
    serve_release(0);
    testing::install_release(release_, install_dir());
    content_.reset();
    environment_["ZO_PATCH_BASE"] = closed_.origin() + "/desktop";
    auto launcher = start(
        {"1 main " + once_loaded("(function go(){if(document.getElementById('phase').className!=="
                                 "'ok'){setTimeout(go,20);return;}window.zoReport('offline');"
                                 "document.getElementById('repairBtn').click();})();"),
         "1.2 main " + report_when("repair", phase_class + "==='err'")});
    Report const offline = report(*launcher, "offline");
    EXPECT_EQ(offline.shown["phase"], "Yama sunucusuna ulaşılamadı; yüklü sürüm kullanılıyor.");
    EXPECT_EQ(offline.shown["playDisabled"], false);
    Report const repair = report(*launcher, "repair");
    EXPECT_EQ(repair.shown["phase"],
              "Yama sunucusuna ulaşılamıyor ve oyun dosyaları eksik ya da bozuk. İnternet "
              "bağlantını denetleyip tekrar dene.");
    EXPECT_EQ(repair.shown["play"], "TEKRAR DENE");
}

// Every error state of the status line, in the real window and both languages: the whole
// sentence is shown (wrapped, never cut by an ellipsis), above the progress bar and inside the
// window. The states come as "patch" events sent from the page itself, as the program sends them.
TEST_F(PageWindowTest, EveryErrorSentenceIsShownWhole) {
    std::vector<std::string> const failures = {
        "offline: version server: latest.json: Failed to connect to 127.0.0.1 port 9",
        "offline: files are missing or damaged and the patch server is unreachable",
        "disk: full (needs 1567 MB, 200 MB free in /home/player/.local/share/Zarvo Online)",
        "disk: not writable (Read-only file system (os error 30))",
        "disk: the new folder must not be inside the old one",
        "busy",
        "the chosen folder's name is not valid UTF-8 text; rename it or choose another folder",
        "manifest: the signature of the manifest does not verify against the publisher's key",
    };
    // Shows each failure in turn and logs, for each, the phase text and whether it is whole.
    std::string const measure =
        "var failures=" + nlohmann::json(failures).dump() +
        ";var results=[];var i=0;(function next(){if(i>=failures.length){"
        "zarvoShell.invoke('test_log',{msg:'whole '+JSON.stringify(results)});return;}"
        "zarvoShell.invoke('plugin:event|emit',{event:'patch',payload:{phase:'error',done:0,"
        "total:0,speed:0,build:'',seq:0,files:0,msg:failures[i]}}).then(function(){"
        "setTimeout(function(){var p=document.getElementById('phase');"
        "var t=document.querySelector('.track').getBoundingClientRect();"
        "var b=document.querySelector('.bar').getBoundingClientRect();var "
        "r=p.getBoundingClientRect();"
        "results.push({text:p.textContent,cut:p.scrollWidth>p.clientWidth+1||"
        "p.scrollHeight>p.clientHeight+1,overBar:r.bottom>t.top+0.5,outside:r.top<b.top||"
        "b.bottom>window.innerHeight+0.5,lines:Math.round(r.height/parseFloat("
        "getComputedStyle(p).lineHeight))});i++;next();},150);});})();";
    for (std::string const lang : {"tr", "en"}) {
        SCOPED_TRACE(lang);
        choose(install_dir(), lang);
        auto launcher = start({"1 main " + then_when(phase_class + "==='err'", measure)});
        auto const line = launcher->wait_for_prefix("ui: whole ", patience);
        ASSERT_TRUE(line.has_value());
        auto const results = nlohmann::json::parse(line->substr(10));
        ASSERT_EQ(results.size(), failures.size());
        for (auto const& result : results) {
            std::string const text = result["text"];
            EXPECT_FALSE(text.ends_with("…")) << text;
            EXPECT_EQ(result["cut"], false) << text;
            EXPECT_EQ(result["overBar"], false) << text;
            EXPECT_EQ(result["outside"], false) << text;
            EXPECT_LE(result["lines"].get<int>(), 3) << text;
        }
        // The sentences with their advice at the end, as the player reads them.
        EXPECT_EQ(results[0]["text"],
                  lang == "tr" ? "Yama sunucusuna ulaşılamıyor. İnternet bağlantını denetleyip "
                                 "tekrar dene."
                               : "The patch server cannot be reached. Check your internet "
                                 "connection and try again.");
    }
}

// The output of a shell command line, or "failed" when it cannot run.
std::string command_output(std::string const& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        ::pclose(pipe);
        return output;
    }
    return "failed";
}

// A right click in the launcher window, as a player makes it: through the X server (xdotool),
// outside test mode so that the window is on the screen. A browser's menu (Back, Forward,
// Reload) would open as a second window of the program.
TEST_F(PageWindowTest, RightClickOpensNoBrowserMenu) {
    ASSERT_EQ(std::system("command -v xdotool >/dev/null && command -v xwininfo >/dev/null"), 0)
        << "xdotool and xwininfo are needed (scripts/deps.sh installs them)";
    environment_.erase("ZO_TEST");
    auto launcher = start({});
    ASSERT_TRUE(launcher->wait_for_prefix("patch: ", patience).has_value());
    std::string const windows_of_the_program =
        "xdotool search --onlyvisible --class zarvo 2>/dev/null | wc -l";
    std::string const place = "eval $(xwininfo -name 'Zarvo Online' | awk '/Absolute upper-left "
                              "X/{print \"X=\"$4}/Absolute upper-left Y/{print \"Y=\"$4}'); ";
    // Wait until the window is on the screen, with its page.
    for (int attempt = 0; attempt < 100 && command_output(windows_of_the_program) != "1\n";
         ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(command_output(windows_of_the_program), "1\n");
    // Over the news, the side card and the header (not over a text with a tooltip, which would
    // open a window of its own).
    for (char const* spot : {"200 200", "700 150", "450 40"}) {
        std::string const offsets = spot;
        std::string const dx = offsets.substr(0, offsets.find(' '));
        std::string const dy = offsets.substr(offsets.find(' ') + 1);
        ASSERT_EQ(
            std::system(
                (place + "xdotool mousemove $((X+" + dx + ")) $((Y+" + dy + ")) click 3").c_str()),
            0);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_EQ(command_output(windows_of_the_program), "1\n") << "a menu opened at " << spot;
        (void)std::system("xdotool key Escape");
    }
}

// Photographs the real launcher window at its size, ready and downloading, in both languages and
// with the settings panel open, into the folder named by ZARVO_SCREENSHOT_DIR. Not a check: run
// by hand (tests/ui/screenshot/real-window-screenshots.sh) and look at the pictures. Outside test
// mode, so the window is on screen; xdotool clicks the Settings button.
TEST_F(PageWindowTest, DISABLED_Screenshots) {
    char const* folder = std::getenv("ZARVO_SCREENSHOT_DIR");
    if (folder == nullptr || std::system("command -v xdotool >/dev/null && command -v import "
                                         ">/dev/null") != 0) {
        GTEST_SKIP() << "set ZARVO_SCREENSHOT_DIR and install xdotool and imagemagick";
    }
    nlohmann::json items = nlohmann::json::array();
    items.push_back({{"pinned", true},
                     {"title", "Kış festivali: bütün hafta çift deneyim"},
                     {"date", "30.12.2026"},
                     {"body", "Kar kuzey geçitlerine ulaştı. 7 Ocak'a kadar her görev çift "
                              "deneyim veriyor; festival tüccarı başkentte yeni binekler, fenerler "
                              "ve sabırlı yolcular için birkaç sürprizle bekliyor."}});
    items.push_back(
        {{"pinned", false},
         {"title", "Winter festival: double experience all week"},
         {"date", "29.12.2026"},
         {"body", "Until 7 January every quest gives double experience, and the "
                  "festival merchant waits in the capital with new mounts and lanterns."}});
    items.push_back({{"pinned", false},
                     {"title", "Sunucu bakımı <b>Perşembe</b>"},
                     {"date", "27.12.2026"},
                     {"body", "Sunucular Perşembe 06:00 ile 08:00 arasında dinlenir."}});
    items.push_back({{"pinned", false},
                     {"title", "Guild wars, season 4"},
                     {"date", "20.12.2026"},
                     {"body", "Sign-ups are open."}});
    write_file(root_ / "site" / "gw" / "site" / "news.json",
               nlohmann::json{{"items", items}}.dump());
    write_file(root_ / "site" / "gw" / "site" / "status.json", R"({"ok":true,"online":1287})");
    environment_.erase("ZO_TEST");
    fs::path const long_folder = root_ / "home" / ".local" / "share" / "games" / "very" / "long" /
                                 "install" / "Zarvo Online";

    // Waits until the launcher window is there (or gone).
    auto window_shown = [](bool wanted) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            bool const shown = std::system("xwininfo -name 'Zarvo Online' >/dev/null 2>&1") == 0;
            if (shown == wanted) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    auto shoot = [&](std::string const& name, bool settings) {
        std::string const geometry =
            "$(xwininfo -name 'Zarvo Online' | awk '/Absolute upper-left X/{x=$4}"
            "/Absolute upper-left Y/{y=$4}END{print \"900x560+\"x\"+\"y}')";
        if (settings) {
            std::string const click = "eval $(xwininfo -name 'Zarvo Online' | awk '/Absolute "
                                      "upper-left X/{print \"X=\"$4}"
                                      "/Absolute upper-left Y/{print \"Y=\"$4}'); xdotool "
                                      "mousemove $((X+668)) $((Y+505)) "
                                      "click 1 mousemove 0 0";
            EXPECT_EQ(std::system(click.c_str()), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
        std::string const command = "import -window root -crop " + geometry + " +repage '" +
                                    (fs::path(folder) / (name + ".png")).string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    };

    for (std::string const lang : {"tr", "en"}) {
        for (bool const downloading : {false, true}) {
            fs::remove_all(root_ / "home" / ".local");
            fs::remove_all(root_ / "host");
            choose(long_folder, lang);
            serve_release(downloading ? 120'000 : 0, 30'000'000);
            environment_["ZO_HD_RATE"] = "2";
            auto launcher = start({});
            if (downloading) {
                ASSERT_TRUE(window_shown(true));
                std::this_thread::sleep_for(std::chrono::seconds(6));
            } else {
                ASSERT_TRUE(launcher->wait_for_prefix("patch: ready ", patience).has_value());
                std::this_thread::sleep_for(std::chrono::seconds(3));
            }
            std::string const name =
                std::string(downloading ? "window-download-" : "window-ready-") + lang;
            shoot(name, false);
            if (downloading) {
                shoot("window-settings-" + lang, true);
            }
            launcher.reset();
            ASSERT_TRUE(window_shown(false));
            content_.reset();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, PagePhasesTest, ::testing::Values(turkish, english),
                         [](::testing::TestParamInfo<PhaseTexts> const& info) {
                             return info.param.lang == "tr" ? std::string("Turkish")
                                                            : std::string("English");
                         });

} // namespace
} // namespace zarvo
