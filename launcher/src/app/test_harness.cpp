/*
 * Drives a running launcher in test mode from environment variables. One path parses a script of
 * timed steps and, as each falls due, evaluates JavaScript in a window or closes one; the other
 * visits the visible windows at set marks, probes the game page and stops animations. Both
 * starters parse on the calling thread and hand the result to a detached thread. The run functions
 * receive the wait as a parameter, so something other than real time can be passed in. In test
 * mode windows are also moved off the screen around being shown.
 */
#include "app/test_harness.hpp"

#include "app/launcher.hpp"
#include "app/numbers.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace zarvo {
namespace {

constexpr shell::Position parking_position{-20000, -20000};

// Turns animations and transitions off through a style element that removes itself after 1500 ms.
// `run_snapshots` waits 400 ms after sending it, well inside that time.
constexpr std::string_view animation_stop_script =
    "(function(){var s=document.createElement('style');"
    "s.textContent='*,*::before,*::after{animation:none!important;transition:none!important}';"
    "(document.head||document.documentElement).appendChild(s);"
    "setTimeout(function(){s.remove();},1500);})();";

// Runs inside the page and posts one JSON report to /__test/report. It reads ZO_TEST_MAP and
// ZO_TEST_HDFILE from the window as it starts, so they must be set first. The frame rate is
// counted over about 3 s, 180 frames giving 60, and a 4 s timer ends the count when frames stall;
// no frame at all reads 'throttled'. A failed map fetch is reported as 'err', and an HTTP error on
// the high-detail file as its status.
constexpr std::string_view probe_source = R"JS((function () {
  function visibleText() {
    var body = document.body ? document.body.innerText || '' : '';
    return body.replace(/\s+/g, ' ').trim().slice(0, 200);
  }
  function visibleInputs() {
    var out = [];
    document.querySelectorAll('input,button').forEach(function (element) {
      var box = element.getBoundingClientRect();
      var style = getComputedStyle(element);
      if (box.width > 0 && box.height > 0 && style.visibility !== 'hidden' &&
          parseFloat(style.opacity) > 0.05) {
        var kind = element.getAttribute('type') || element.tagName.toLowerCase();
        var label = element.getAttribute('placeholder') || element.textContent || '';
        out.push(kind + ':' + label.trim().slice(0, 24));
      }
    });
    return out;
  }
  function frameRate() {
    return new Promise(function (resolve) {
      var start = performance.now(), frames = 0, finished = false;
      function finish() {
        if (finished) return;
        finished = true;
        var seconds = (performance.now() - start) / 1000;
        resolve(frames === 0 ? 'throttled' : Math.round(frames / seconds * 10) / 10);
      }
      function tick() {
        if (finished) return;
        frames++;
        if (performance.now() - start >= 3000) finish(); else requestAnimationFrame(tick);
      }
      requestAnimationFrame(tick);
      setTimeout(finish, 4000);
    });
  }
  function client() {
    var game = window.game || window.client || null;
    var state = game && (game.state || game);
    var renderer = game && game.renderer;
    return {
      zoom: state && state.zoom !== undefined ? state.zoom : null,
      rdpr: renderer && renderer.resolution !== undefined ? renderer.resolution : null,
      map: state && state.map !== undefined ? state.map : null,
      hero: state && state.hero !== undefined ? state.hero : null
    };
  }
  var map = window.ZO_TEST_MAP || '1002/remake_n';
  var hdTile = window.ZO_TEST_HDFILE || '';
  var mapHd = fetch('assets/maps2/' + map + '.json').then(function (r) { return r.json(); })
    .then(function (j) { return !!(j && j.bg && typeof j.bg === 'object' && 'hd' in j.bg); })
    .catch(function () { return 'err'; });
  var hdStatus = hdTile ? fetch(hdTile).then(function (r) { return r.status; })
                        : Promise.resolve(0);
  Promise.all([frameRate(), mapHd, hdStatus]).then(function (values) {
    var state = client();
    var report = {
      title: document.title,
      rafHz: values[0],
      text: visibleText(),
      inputs: visibleInputs(),
      map: map,
      mapHd: values[1],
      hdTile: hdTile,
      hdTileStatus: values[2],
      view: {
        iw: innerWidth, ih: innerHeight, dpr: devicePixelRatio,
        cw: document.documentElement.clientWidth,
        vv: window.visualViewport ? visualViewport.scale : null,
        coarse: matchMedia('(pointer: coarse)').matches,
        hover: matchMedia('(hover: hover)').matches,
        zoom: state.zoom, rdpr: state.rdpr, map: state.map, hero: state.hero,
        mainjs: performance.getEntriesByType('resource').map(function (e) { return e.name; })
          .filter(function (name) { return /\/js\/main\.js/.test(name); }),
        standalone: matchMedia('(display-mode: standalone)').matches,
        html: document.documentElement.className,
        ua: navigator.userAgent,
        canvases: Array.prototype.map.call(document.querySelectorAll('canvas'), function (c) {
          return { id: c.id, w: c.width, h: c.height, cw: c.clientWidth, ch: c.clientHeight };
        })
      }
    };
    fetch('/__test/report', { method: 'POST', body: JSON.stringify(report) });
  }, function () { /* the high-detail file could not be fetched: no report */ });
})();)JS";

std::optional<std::string> read_text_file(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return std::nullopt;
    }
    return text;
}

// Starts a plain thread; a thread that cannot be started leaves the hook off (false).
template <typename Body> bool start_plain_thread(Body body) {
    try {
        // Nothing joins the thread, so the body has to own or keep valid whatever it uses.
        std::thread(std::move(body)).detach();
        return true;
    } catch (std::system_error const&) {
        return false;
    }
}

} // namespace

// A step is a line of seconds, label and script with one space between: "2.5 game f(1, 2)" gives
// 2.5, "game" and "f(1, 2)". A line that does not fit is skipped without stopping the rest.
std::vector<TestStep> parse_test_script(std::string_view text) {
    std::vector<TestStep> steps;
    while (!text.empty()) {
        std::size_t const end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // On a last line without a line break `end` is npos, and npos + 1 wraps to 0, which would
        // return the same text for ever; hence the empty view.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        line = trim(line);
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        std::size_t const first = line.find(' ');
        if (first == std::string_view::npos) {
            continue;
        }
        std::size_t const second = line.find(' ', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        auto const seconds = parse_float_text(line.substr(0, first));
        if (!seconds || !checked_wait(*seconds)) {
            continue;
        }
        steps.push_back(TestStep{std::string(line.substr(first + 1, second - first - 1)), *seconds,
                                 std::string(line.substr(second + 1))});
    }
    return steps;
}

// Pieces that are not numbers or are over the limit are skipped: "6,x,12" gives 6 and 12. Order
// and repeats stay as written.
std::vector<std::uint64_t> parse_snapshot_marks(std::string_view text) {
    std::vector<std::uint64_t> marks;
    while (true) {
        std::size_t const comma = text.find(',');
        auto const mark = parse_unsigned_text(trim(text.substr(0, comma)));
        if (mark && static_cast<double>(*mark) <= longest_test_wait_seconds) {
            marks.push_back(*mark);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return marks;
}

WaitUntil real_wait() {
    return
        [](std::chrono::steady_clock::time_point moment) { std::this_thread::sleep_until(moment); };
}

void run_test_script(shell::App& app, std::vector<TestStep> const& steps,
                     WaitUntil const& wait_until) {
    // Times count from here, not from the step before, so slow steps do not add up. Steps keep
    // their listed order: after one at 5 s, one at 3 s runs at once.
    auto const start = std::chrono::steady_clock::now();
    for (TestStep const& step : steps) {
        // Parsing refused every time that is not a bounded wait; a past moment waits not at all.
        auto const delay = checked_wait(step.seconds).value_or(std::chrono::nanoseconds{0});
        wait_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
        std::string const seconds = shortest_decimal(step.seconds);
        // For this label the text names the window: "10 @close game" closes `game` ten seconds
        // after the start. A window that is already gone is no error.
        if (step.label == "@close") {
            log_line("test script: " + seconds + "s close " + step.text);
            if (auto window = app.get_window(trim(step.text))) {
                (void)window->close();
            }
            continue;
        }
        // Looked up when the step is due, so a window opened after the script started can be
        // found.
        auto window = app.get_window(step.label);
        if (!window) {
            log_line("test script: " + seconds + "s no window " + step.label);
            continue;
        }
        log_line("test script: " + seconds + "s " + step.label);
        (void)window->evaluate_script(step.text);
    }
}

bool start_test_script(Launcher const& launcher) {
    auto const path = env_text("ZO_TEST_SCRIPT");
    if (!path || !test_mode()) {
        return false;
    }
    // The file is UTF-8 text; one that is not is no script at all, not one with odd lines.
    auto const text = read_text_file(*path);
    if (!text || !is_valid_utf8(*text)) {
        return false;
    }
    // The steps are parsed while the capture is built, on the calling thread. The new thread keeps
    // `app` and the steps, not the `launcher` reference, which may be gone by then.
    return start_plain_thread([app = launcher.app, steps = parse_test_script(*text)] {
        run_test_script(*app, steps, real_wait());
    });
}

void run_snapshots(shell::App& app, std::vector<std::uint64_t> const& marks,
                   WaitUntil const& wait_until) {
    auto const start = std::chrono::steady_clock::now();
    std::string const map = env_text("ZO_TEST_MAP").value_or("1002/remake_n");
    std::string const hd_file = env_text("ZO_TEST_HDFILE").value_or("");
    for (std::uint64_t const mark : marks) {
        wait_until(start + std::chrono::seconds{static_cast<std::int64_t>(mark)});
        // The list is taken anew at each mark, so windows opened or closed between marks are
        // accounted for.
        for (auto const& window : app.windows()) {
            auto const visible = window->is_visible();
            if (!visible || !*visible) {
                continue;
            }
            // The variables go in before the probe, which falls back to its own defaults when they
            // are missing or empty.
            if (window->label() == "game") {
                (void)window->evaluate_script(
                    "window.ZO_TEST_MAP = " + js_string_literal(map) +
                    "; window.ZO_TEST_HDFILE = " + js_string_literal(hd_file) + ";");
                (void)window->evaluate_script(std::string(probe_script()));
            }
            (void)window->evaluate_script(std::string(animation_stop_script));
            // This wait comes once per visible window: three of them take 1.2 s, and a mark that
            // falls due meanwhile starts late.
            wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds{400});
        }
    }
}

void start_snapshots(Launcher const& launcher) {
    if (!env_switch("ZO_SNAP") || !test_mode()) {
        return;
    }
    // Without ZO_SNAP_AT there is one mark, at six seconds; a list with no usable mark makes the
    // thread end at once.
    std::vector<std::uint64_t> marks = parse_snapshot_marks(env_text("ZO_SNAP_AT").value_or("6"));
    start_plain_thread([app = launcher.app, marks = std::move(marks)] {
        run_snapshots(*app, marks, real_wait());
    });
}

std::string js_string_literal(std::string_view text) {
    // A JSON string, quotes included, also serves as a JavaScript literal: a"b becomes "a\"b".
    // Ill-formed UTF-8 turns into U+FFFD instead of throwing.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view probe_script() {
    return probe_source;
}

void park_window_for_tests(shell::Window& window) {
    if (test_mode()) {
        (void)window.move_to(parking_position);
    }
}

void show_window_deferred(shell::Window& window) {
    // Parked first so that the window does not appear on the screen, and again after showing
    // because a window manager may place it then.
    park_window_for_tests(window);
    (void)window.show();
    park_window_for_tests(window);
}

} // namespace zarvo
