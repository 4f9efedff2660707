// GUI tests of the GTK backend: each runs the probe program (shell_gui_probe.cpp) in real windows
// under the Xvfb display and D-Bus session that tests/gui/support/run-gui-test.sh gives it.

#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One run of the probe, with its stdout read line by line.
class Probe {
public:
    // Forks and runs the probe with its stdout on a pipe that until() reads. If the pipe can't be
    // made, output_ stays -1 and until() gives up at once. The child leaves with _exit, so it
    // never runs the test program's own exit handlers.
    explicit Probe(std::vector<std::string> arguments, char const* working_dir = nullptr) {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipe_ends[1], STDOUT_FILENO);
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
            // The directory changes in the child alone, so the test program keeps its own. Exit
            // status 126 marks a failed chdir and 127 a failed exec; wait() returns either one.
            if (working_dir != nullptr && ::chdir(working_dir) != 0) {
                ::_exit(126);
            }
            // These pointers lead into the strings of `program` and `arguments`, which must stay
            // alive and unchanged until execv has copied them.
            std::vector<char*> argv;
            std::string program = ZARVO_SHELL_GUI_PROBE;
            argv.push_back(program.data());
            for (auto& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(pipe_ends[1]);
        // The write end was closed just above, because while this process held it open, read()
        // could never report the end of the probe's output.
        output_ = pipe_ends[0];
    }

    ~Probe() {
        // A set status_ means wait() has already reaped the child. Its pid may by then belong to
        // another process, so it must not be signalled.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    // Reads lines until one whose key is `key` arrives (its value returned) or the time is up.
    std::optional<std::string> until(std::string const& key,
                                     std::chrono::seconds limit = std::chrono::seconds(25)) {
        // One deadline covers the whole call, so a steady stream of lines with other keys can't
        // extend it.
        auto const end = Clock::now() + limit;
        while (true) {
            // Buffered lines are tried before the clock and the descriptor, so lines that came in
            // with the last read are still found after the output has closed. Lines passed on the
            // way are used up: a later until() for one of them won't find it, though lines() keeps
            // it. Calls must therefore follow the order of printing.
            if (auto found = next_line_with(key)) {
                return found;
            }
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || output_ < 0) {
                return std::nullopt;
            }
            pollfd wait{output_, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            auto const got = ::read(output_, buffer, sizeof buffer);
            // At the end of the output the descriptor is closed and set to -1, so the destructor
            // doesn't close it again. The extra turn of the loop then returns nullopt, and a last
            // line without a newline is not reported.
            if (got <= 0) {
                ::close(output_);
                output_ = -1;
                continue;
            }
            pending_.append(buffer, static_cast<size_t>(got));
        }
    }

    // Every line read so far, as key -> value (the last one wins).
    std::map<std::string, std::string> const& lines() const { return lines_; }

    // Waits for the program to end; its exit status, or none after the time limit.
    std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto const end = Clock::now() + limit;
        // Checks every 20 ms without blocking, so the limit holds. A child can be reaped only
        // once, so later calls return the stored status. No output is read here: lines() grows
        // only through until().
        while (!status_ && Clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A normal exit gives its own code, such as 2. Death by a signal gives 128 plus
                // its number, as shells do: SIGKILL (9) becomes 137.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            ::usleep(20'000);
        }
        return status_;
    }

private:
    // Takes complete lines off the front of pending_ and records each in lines_, stopping right
    // after the first match. Whatever follows the match stays buffered for the next call.
    std::optional<std::string> next_line_with(std::string const& key) {
        while (true) {
            // One read can end in the middle of a line; that part waits in pending_ until its
            // newline arrives.
            auto const end = pending_.find('\n');
            if (end == std::string::npos) {
                return std::nullopt;
            }
            auto line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            auto const space = line.find(' ');
            auto name = line.substr(0, space);
            // Only the first space separates, so "second wait,--hello,x y /tmp" gives the key
            // "second" and keeps the other spaces in the value. A line with no space, such as
            // "ready", gets an empty value.
            auto value = space == std::string::npos ? std::string() : line.substr(space + 1);
            lines_[name] = value;
            if (name == key) {
                return value;
            }
        }
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::map<std::string, std::string> lines_;
    // Empty until wait() has reaped the child; the destructor relies on this to decide whether to
    // kill.
    std::optional<int> status_;
};

// Runs one scenario to its "done" line and returns what the page reported.
std::map<std::string, std::string> run_scenario(std::string const& scenario) {
    Probe probe({scenario});
    // EXPECT is used throughout because ASSERT returns without a value, which a function returning
    // a map can't do.
    auto done = probe.until("done");
    EXPECT_TRUE(done) << "the page of " << scenario << " did not finish";
    EXPECT_EQ(probe.wait(), 0);
    // The macro evaluates the streamed at("error") only when the check fails, that is when the key
    // exists, so it can't throw here.
    EXPECT_FALSE(probe.lines().contains("error")) << probe.lines().at("error");
    return probe.lines();
}

TEST(ShellWindowTest, LoadsTheLauncherPageFromTheAssetTableWithThePageInterface) {
    // The map is a copy, so operator[] may add to it: a key the probe never printed reads as an
    // empty string and shows up as a mismatch instead of an exception.
    auto lines = run_scenario("builtin");
    EXPECT_EQ(lines["invoke"], "function function function function");
    // The search starts at 4 to skip the space after the status. "200 text/css; charset=utf-8" is
    // cut at index 13, leaving "200 text/css;", so the parameter's value isn't checked.
    EXPECT_EQ(lines["css"].substr(0, lines["css"].find(' ', 4)), "200 text/css;");
    EXPECT_EQ(lines["missing"], "404");
    EXPECT_TRUE(lines.contains("title"));
    EXPECT_EQ(lines["size"], "640x400"); // the inner size asked for, on a fixed-size window
}

TEST(ShellWindowTest, PagesSpeakTheLanguageOfTheLocaleSettings) {
    // Named by LANG alone: this machine need not have the Turkish locale installed.
    std::map<std::string, std::string> lines;
    {
        zarvo::testing::ScopedEnvironment locale;
        // These variables take precedence over LANG when the message language is chosen, so any of
        // them left over from the caller would decide the result. The probe inherits the
        // environment when it is forked, so this has to come before run_scenario().
        for (char const* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
            locale.set(name, std::nullopt);
        }
        locale.set("LANG", "tr_TR.UTF-8");
        lines = run_scenario("language");
    }
    EXPECT_EQ(lines["language"].substr(0, 2), "tr") << lines["language"];
}

TEST(ShellBridgeTest, CommandsRoundTripAndRejectWithTheirText) {
    auto lines = run_scenario("bridge");
    // Comparing parsed values leaves key order and escaping out of it; the accented letter checks
    // that text beyond ASCII survives the trip.
    EXPECT_EQ(json::parse(lines["echo"]), json({{"a", 1}, {"s", "\u00e9"}}));
    EXPECT_EQ(lines["fail"], "string:nope");
    EXPECT_EQ(lines["save"], "plugin:dialog|save not allowed on this window");
    EXPECT_EQ(lines["version"], "0.2.0");
}

TEST(ShellBridgeTest, AFramesCallGetsNoAnswer) {
    auto lines = run_scenario("frame");
    EXPECT_EQ(json::parse(lines["frame"]),
              json({{"shell", "undefined"}, {"handler", "undefined"}}));
    EXPECT_EQ(lines["frame-calls"], "0");
}

TEST(ShellEventsTest, EmitFromAnyThreadReachesListenersUntilTheyUnlisten) {
    auto lines = run_scenario("events");
    auto const event = json::parse(lines["event"]);
    EXPECT_EQ(event["event"], "tick");
    EXPECT_EQ(event["payload"], json({{"n", 1}}));
    EXPECT_EQ(lines["after-unlisten"], "1");
}

TEST(ShellSchemeTest, AnswersWholeRangedMissingAndPostRequests) {
    auto lines = run_scenario("scheme");
    EXPECT_EQ(lines["ok"], "200 text/plain fine");
    // Both ends of a byte range are included, so 2-5 of 10 bytes is 5 - 2 + 1 = 4 bytes, here
    // "2345".
    EXPECT_EQ(lines["range"], "206 bytes 2-5/10 2345");
    EXPECT_EQ(lines["missing"], "404");
    EXPECT_EQ(lines["post"], "200 got hello post");
}

TEST(ShellWindowTest, MainStaysOnTheProgramsOwnPages) {
    auto lines = run_scenario("navigate");
    EXPECT_EQ(lines["open"], "null");
    EXPECT_EQ(lines["still"], "zarvo-app://localhost/index.html");
}

TEST(ShellWindowTest, TheGameWindowHasNoPageInterfaceButRunsItsInitScripts) {
    Probe probe({"game"});
    auto report = probe.until("game-report");
    // ASSERT ends the test here, before the empty optional would be dereferenced below.
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "protocol=zarvo:&shell=undefined&init=1&handler=undefined&app=refused");
    // at() finds this line only if the probe printed it before "game-report", since until()
    // records nothing past its match.
    EXPECT_EQ(probe.lines().at("game-label"), "game"); // the scheme names the asking window
    probe.wait();
    // HOME must be set, as a path can't be built from a null pointer. The probe inherits the same
    // value, so both look at the same folder.
    std::filesystem::path const data =
        std::filesystem::path(std::getenv("HOME")) / ".local/share/test.zarvoonline.probe";
    EXPECT_TRUE(std::filesystem::exists(data / "game-webview")) << "its own web data folder";
}

TEST(ShellWindowTest, AGameWindowLabelledMainStillHasNoPageInterface) {
    Probe probe({"game-main"});
    auto report = probe.until("game-report");
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "protocol=zarvo:&shell=undefined&init=1&handler=undefined&app=refused");
}

TEST(ShellSiteTest, TheGameSiteLivesUnderItsHttpsOriginServedByTheSchemeHandler) {
    Probe probe({"site"});
    // The report carries the results of the range, tunnel, gateway and audio steps together, hence
    // 60 seconds in place of the default 25.
    auto report = probe.until("site-report", std::chrono::seconds(60));
    ASSERT_TRUE(report) << "the page and its requests must reach the scheme handler";
    auto const page = json::parse(*report);
    EXPECT_EQ(page["protocol"], "https:");
    EXPECT_EQ(page["shell"], "undefined");
    EXPECT_EQ(page["init"], 1);
    EXPECT_EQ(page["range"], "206 bytes 2-5/10 2345");
    EXPECT_EQ(page["cookie"], "probe=1") << "cookies work under the real origin";
    EXPECT_EQ(page["tunnel"], "200 elsewhere") << "another https host, through a tunnel";
    EXPECT_EQ(page["gateway"], "echo:hi game.v1") << "the gateway, through the relay";
    EXPECT_EQ(page["audio"], "ended") << "media plays from the handler, without a gesture";
    EXPECT_EQ(probe.lines().at("gateway-request"), "/gw/echo?room=1");
    EXPECT_EQ(probe.lines().at("site-label"), "game");
}

TEST(ShellSiteTest, AGameSiteThatIsNotAHostNameIsRefused) {
    Probe probe({"bad-site"});
    auto error = probe.until("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "shell: bad game site host www.zarvoonline.test/path");
    EXPECT_EQ(probe.wait(), 2);
}

TEST(ShellSingleInstanceTest, ASecondStartIsHandedToTheFirstAndEnds) {
    Probe first({"wait"});
    // The first probe must be ready before the second starts, or it would be open which of them
    // takes the role of the first instance.
    ASSERT_TRUE(first.until("ready"));
    // The separate directory and the argument containing a space show in the handed line that both
    // arrive unchanged.
    Probe second({"wait", "--hello", "x y"}, "/tmp");
    EXPECT_EQ(second.wait(), 0);
    // The second probe has already ended, so this normally returns at the end of its output; the
    // second is only an upper bound.
    EXPECT_FALSE(second.until("ready", std::chrono::seconds(1)));
    auto handed = first.until("second");
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, "wait,--hello,x y /tmp");
    EXPECT_EQ(first.wait(), 0);
}

TEST(ShellWindowTest, OperationsFromAnotherThreadReachTheWindowAndFailOnceItIsGone) {
    auto lines = run_scenario("windows");
    std::map<std::string, std::string> const expected{
        {"create", "ok"},
        {"duplicate", "shell: a window labelled other exists"},
        {"missing-page", "shell: no page missing.html in the asset table"},
        {"bad-address", "shell: not an address: not an address"},
        {"found", "other"},
        {"count", "2"},
        {"visible-before", "false"},
        {"show", "ok"},
        {"visible-shown", "true"},
        {"move", "ok"},
        {"unminimize", "ok"},
        {"focus", "ok"},
        {"evaluate", "ok"},
        {"icon", "test.zarvoonline.probe"}, // the installed icon, named by the identifier
        {"hide", "ok"},
        {"visible-hidden", "false"},
        {"close", "ok"},
        {"event-close-requested", "other"},
        {"event-destroyed", "other"},
        {"found-after", "none"},
        {"show-after", "shell: no window other"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows each differing key. The order
    // is the map's sorted one, not the order of the operations.
    for (auto const& [key, value] : expected) {
        EXPECT_EQ(lines[key], value) << key;
    }
}

TEST(ShellDialogTest, AskAnswersTheChoiceAndOpenTheFolderPickedOrNull) {
    auto lines = run_scenario("dialog");
    EXPECT_EQ(lines["dialog-title"], "Zarvo Online");
    EXPECT_EQ(lines["chooser-title"], "Pick");
    EXPECT_EQ(lines["ask"], "true");
    EXPECT_EQ(lines["open"], (std::filesystem::path(std::getenv("HOME")) / "picked").string());
    EXPECT_EQ(lines["open-cancel"], "null");
}

TEST(ShellRestartTest, RestartReplacesTheProcessWithAFreshStart) {
    Probe probe({"restart"});
    auto first = probe.until("first");
    ASSERT_TRUE(first);
    auto again = probe.until("restarted");
    ASSERT_TRUE(again);
    // The value is a process id, a space and the program path. Exec keeps the id and the open
    // stdout, which is why the same Probe reads both starts and can still wait for the end.
    EXPECT_EQ(again->substr(0, again->find(' ')), *first); // the same process, started afresh
    EXPECT_EQ(again->substr(again->find(' ') + 1), ZARVO_SHELL_GUI_PROBE);
    EXPECT_EQ(probe.wait(), 0);
}

TEST(ShellWindowTest, WebDataStaysInTheIdentifiersFolders) {
    // Only the folders left behind matter, so the returned lines are dropped; the checks inside
    // run_scenario() still count.
    run_scenario("builtin");
    std::filesystem::path const home = std::getenv("HOME");
    for (auto const* stray : {".local/share/webkitgtk", ".cache/webkitgtk",
                              ".local/share/shell_gui_probe", ".cache/shell_gui_probe"}) {
        EXPECT_FALSE(std::filesystem::exists(home / stray)) << stray;
    }
}

} // namespace
