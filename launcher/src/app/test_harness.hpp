#pragma once

// The test hooks, all gated by test mode (ZO_TEST set): the test script (ZO_TEST_SCRIPT) that
// runs timed actions on the windows, the snapshot probe (ZO_SNAP, ZO_SNAP_AT) that makes the
// visible game page report its state, and the off-screen parking of windows. Outside test mode
// none of them acts.
//
// The script and probe threads are plain threads that share nothing with the rest of the program;
// they reach the windows through the shell's window calls (any thread). Their waits go through a
// `WaitUntil`, so tests run them without sleeping. Every window failure is ignored.

#include "shell/shell.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct Launcher;

// One action of the test script: at `seconds` after the script started, evaluate `text` in the
// window `label`, or with the label "@close" close the window named by `text`.
struct TestStep {
    std::string label;
    double seconds = 0;
    std::string text;

    bool operator==(TestStep const&) const = default;
};

// The script file's steps in file order. Each line (a carriage return before the line feed
// belongs to the line end) is trimmed; empty lines and lines beginning with "#" are skipped; the
// rest splits at single spaces into seconds, label and text (the whole rest of the line). A line
// with fewer than three fields, or whose seconds do not read as a number, is skipped, and so is a
// step whose time is not finite or lies beyond `longest_test_wait_seconds`: no step can stop the
// program or make it wait for ever.
std::vector<TestStep> parse_test_script(std::string_view text);

// The probe marks of ZO_SNAP_AT: comma-separated whole seconds ("+" allowed), each trimmed;
// pieces that do not read, and marks beyond `longest_test_wait_seconds`, are skipped.
std::vector<std::uint64_t> parse_snapshot_marks(std::string_view text);

// Blocks until the given moment of the monotonic clock; returns at once when it has passed.
using WaitUntil = std::function<void(std::chrono::steady_clock::time_point)>;
WaitUntil real_wait();

// Starts the script thread when ZO_TEST and ZO_TEST_SCRIPT are set and the file can be read and
// is UTF-8 text; true when the thread was started.
bool start_test_script(Launcher const& launcher);
// The script thread's body.
void run_test_script(shell::App& app, std::vector<TestStep> const& steps,
                     WaitUntil const& wait_until);

// Starts the probe thread when ZO_TEST and ZO_SNAP are set (marks from ZO_SNAP_AT, default "6").
void start_snapshots(Launcher const& launcher);
// The probe thread's body.
void run_snapshots(shell::App& app, std::vector<std::uint64_t> const& marks,
                   WaitUntil const& wait_until);

// `text` as a double-quoted JavaScript string literal.
std::string js_string_literal(std::string_view text);

// The script that the probe evaluates in the game page: it posts the page report to
// "/__test/report".
std::string_view probe_script();

// In test mode, moves the window to the physical screen position (-20000, -20000).
void park_window_for_tests(shell::Window& window);

// Main thread: parks the window, shows it, parks it again, so it is shown off screen only.
void show_window_deferred(shell::Window& window);

} // namespace zarvo
