// The game window in the real launcher, as a timed program printing each figure with its goal
// (it runs itself under tests/gui/support/run-gui-test.sh: Xvfb, a D-Bus session, loopback only):
//
// 1. From Play (the launcher's "play: opening the game window" line) to the game page's load
//    event, for the first opening (it starts the site proxy and the game profile's processes) and
//    for the openings after it. Goal: the first within 1500 ms, the later ones within 800 ms.
// 2. The proportional set size (PSS) of the launcher and its WebKit processes with both windows
//    open. Goal: at most 450 MB in all.
//
// The demo release comes from a loopback content host; the game window is closed between the
// openings as a window manager closes it.

#include "../../tests/game/gui/close_window.hpp"
#include "../../tests/gui/launcher_process.hpp"
#include "support/demo_release.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int openings = 5;

// Plays whenever a check is ready; the game page reports its load time once loaded.
constexpr char const* main_script =
    "(function go(){if(!window.zarvoShell){setTimeout(go,50);return;}"
    "if(window.__benchStep)return;window.__benchStep=true;"
    "function play(){zarvoShell.invoke('play').catch(function(){setTimeout(play,100);});}"
    "zarvoShell.listen('patch',function(e){if(e.payload.phase==='ready')play();}).then(play);"
    "})();";

constexpr char const* game_probe =
    "(function(){if(window.top!==window)return;addEventListener('load',function(){"
    "fetch('/__test/report',{method:'POST',body:JSON.stringify({"
    "loadEpochMs:performance.timeOrigin+performance.now()})});});})();";

double now_epoch_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Pid -> parent pid of every process.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> result;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto const close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        result[std::stoi(name)] = parent;
    }
    return result;
}

std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Kilobytes of PSS of one process (smaps_rollup), 0 when it is gone.
long pss_kb(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.starts_with("Pss:")) {
            return std::atol(line.c_str() + 4);
        }
    }
    return 0;
}

int measure() {
    zarvo::testing::clear_proxy_environment();
    zarvo::testing::TempFolder folder;
    fs::path const root = folder.path();
    zarvo::testing::TestHost host(root / "www");
    host.start();
    zarvo::testing::DemoOptions options;
    options.world_chunks = 2;
    options.world_chunk_size = 200'000;
    zarvo::testing::build_demo_release(root / "www", host.origin(), options);
    std::ofstream(root / "probe.js") << game_probe;
    std::ofstream(root / "script.txt") << "1 main " << main_script << "\n3 main " << main_script
                                       << "\n6 main " << main_script << "\n";
    std::map<std::string, std::string> const environment{
        {"ZO_TEST", "1"},
        {"ZO_NO_SELF_UPDATE", "1"},
        {"ZO_INSTALL_DIR", (root / "game").string()},
        {"ZO_PATCH_BASE", host.origin() + "/desktop"},
        {"ZO_SITE", host.origin()},
        {"ZO_HD_RATE", "0.001"},
        {"ZO_GAME_SIZE", "1000x600"},
        {"ZO_TEST_JS", (root / "probe.js").string()},
        {"ZO_TEST_SCRIPT", (root / "script.txt").string()},
        {"HOME", (root / "home").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"GDK_BACKEND", "x11"},
    };
    zarvo::test::LauncherProcess launcher(ZARVO_LAUNCHER_PATH, environment);

    std::vector<double> load_ms;
    long total_kb = 0;
    std::vector<std::pair<std::string, long>> processes;
    for (int opening = 1; opening <= openings; ++opening) {
        auto nth = [&](std::string const& prefix) {
            int seen = 0;
            return launcher.wait_for_line(
                [&](std::string const& line) {
                    return line.starts_with(prefix) && ++seen == opening;
                },
                120s);
        };
        if (!nth("play: opening the game window")) {
            std::fprintf(stderr, "no opening %d\n", opening);
            return 1;
        }
        double const played = now_epoch_ms();
        auto const report = nth("page report: ");
        if (!report) {
            std::fprintf(stderr, "no page report %d\n", opening);
            return 1;
        }
        auto const page = nlohmann::json::parse(report->substr(13), nullptr, false);
        load_ms.push_back(page.value("loadEpochMs", 0.0) - played);
        if (opening == 1) {
            // Both windows are open: the launcher and every process below it.
            auto const tree = parents();
            std::vector<pid_t> members{launcher.pid()};
            for (std::size_t index = 0; index < members.size(); ++index) {
                for (auto const& [pid, parent] : tree) {
                    if (parent == members[index]) {
                        members.push_back(pid);
                    }
                }
            }
            for (pid_t pid : members) {
                long const kb = pss_kb(pid);
                processes.emplace_back(process_name(pid), kb);
                total_kb += kb;
            }
        }
        if (opening < openings && !zarvo::test::close_window_of_size(1000, 600)) {
            std::fprintf(stderr, "no game window to close\n");
            return 1;
        }
    }

    std::printf("game window, %d openings\n", openings);
    std::printf("Play to load event, first opening: %7.0f ms  (goal: <= 1500 ms) %s\n", load_ms[0],
                load_ms[0] <= 1500 ? "ok" : "MISSED");
    std::vector<double> later(load_ms.begin() + 1, load_ms.end());
    std::sort(later.begin(), later.end());
    double const median = later[later.size() / 2];
    std::printf(
        "Play to load event, later openings (median of %zu): %7.0f ms  (goal: <= 800 ms) %s\n",
        later.size(), median, median <= 800 ? "ok" : "MISSED");
    for (auto const& [name, kb] : processes) {
        std::printf("  PSS %-24s %7.1f MB\n", name.c_str(), static_cast<double>(kb) / 1024);
    }
    std::printf("PSS with both windows open: %7.1f MB  (goal: <= 450 MB) %s\n",
                static_cast<double>(total_kb) / 1024, total_kb <= 450 * 1024 ? "ok" : "MISSED");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    (void)argc;
    // Outside a display of its own, run again inside one.
    if (std::getenv("ZARVO_BENCH_GUI") == nullptr) {
        // Raw on purpose: the process is replaced by the runner next, which must inherit it.
        ::setenv("ZARVO_BENCH_GUI", "1", 1);
        ::execl("/bin/bash", "bash", ZARVO_GUI_RUNNER, argv[0], static_cast<char*>(nullptr));
        std::perror("run-gui-test.sh");
        return 1;
    }
    return measure();
}
