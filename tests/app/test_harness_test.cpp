/*
 * Drives the launcher's test harness against fake windows and compares what those windows and the
 * log received. A script text is parsed into timed steps, the steps run in order, each waiting for
 * its moment and then finding its window by label; snapshot marks take the same path with fixed
 * scripts instead. The runners take their wait as a parameter, so RecordedWaits can store the
 * moments and a test spanning seconds ends at once. One test starts the real thread and has to
 * poll for its effect. Test mode and script path come from the environment, which the fixture's
 * environment_ changes.
 */
#include "app/test_harness.hpp"

#include "app/numbers.hpp"
#include "app_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zarvo {
namespace {

// A line is a number, a label and a text, parted by one space each. So in "5  main" the label
// between the two spaces is empty and "main" is the text, while in "0.5 main  two" the second
// space stays at the front of the text. Blanks and a carriage return around the whole line go, but
// those inside the text stay. 86400 is the largest number kept, and a last line without a line end
// still counts.
TEST(TestScriptParseTest, SkipsBlankCommentedAndMalformedLines) {
    std::string const script = "# a comment\n"
                               "\n"
                               "   \t\n"
                               "1 main document.title = 'a b  c'\r\n"
                               "  2.5 @close game  \n"
                               "x main skipped: not a number\n"
                               "3 main\n"
                               "4\n"
                               "0.5 main  two spaces make an empty label? no: text starts blank\n"
                               "5  main\n"
                               "-1 main negative runs at once\n"
                               "nan main never\n"
                               "inf main never\n"
                               "1e300 main never\n"
                               "86401 main beyond a day\n"
                               "86400 main a day\n"
                               "6 game last";
    std::vector<TestStep> const steps = parse_test_script(script);
    std::vector<TestStep> const expected = {
        {"main", 1, "document.title = 'a b  c'"},
        {"@close", 2.5, "game"},
        {"main", 0.5, " two spaces make an empty label? no: text starts blank"},
        {"", 5, "main"},
        {"main", -1, "negative runs at once"},
        {"main", 86400, "a day"},
        {"game", 6, "last"},
    };
    EXPECT_EQ(steps, expected);
}

TEST(SnapshotMarksTest, KeepsValidWholeSecondsInOrder) {
    EXPECT_EQ(parse_snapshot_marks("6"), (std::vector<std::uint64_t>{6}));
    // Blanks around a mark and a plus sign are accepted; the word, the fraction, the empty item
    // and the negative number drop out without ending the list. The rest stays as written, not
    // sorted: 10, 2, 4.
    EXPECT_EQ(parse_snapshot_marks(" 10, +2 ,x,1.5,,-3, 4 "),
              (std::vector<std::uint64_t>{10, 2, 4}));
    // The last number does not fit in 64 bits. It must drop out like 86401, not wrap round or be
    // clamped to a valid mark.
    EXPECT_EQ(parse_snapshot_marks("86400,86401,99999999999999999999"),
              (std::vector<std::uint64_t>{86400}));
    EXPECT_TRUE(parse_snapshot_marks("").empty());
}

// Records every wait instead of sleeping.
struct RecordedWaits {
    std::vector<std::chrono::steady_clock::time_point> moments;
    // The returned function holds a pointer to this object, which therefore has to outlive the run
    // that uses it.
    WaitUntil wait() {
        return [this](std::chrono::steady_clock::time_point moment) { moments.push_back(moment); };
    }
};

class TestScriptRunTest : public test::LauncherFixture {};

TEST_F(TestScriptRunTest, RunsStepsInFileOrderAndLogsThem) {
    auto main = app.add_window("main");
    auto game = app.add_window("game");
    // The times are deliberately out of order, as steps run in list order: 6 comes before 1, and
    // -2 comes last. An unknown label costs its wait and a log line but does not stop the steps
    // after it. The name after @close is trimmed for the lookup, yet logged with its blanks.
    std::vector<TestStep> const steps = {{"main", 2.5, "one()"},
                                         {"ghost", 6, "two()"},
                                         {"@close", 1, " game "},
                                         {"@close", 7, "absent"},
                                         {"main", -2, "three()"}};
    RecordedWaits waits;
    auto const before = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    run_test_script(app, steps, waits.wait());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "test script: 2.5s main\n"
                                                        "test script: 6s no window ghost\n"
                                                        "test script: 1s close  game \n"
                                                        "test script: 7s close absent\n"
                                                        "test script: -2s main\n");
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"eval one()", "eval three()"}));
    EXPECT_EQ(game->calls(), (std::vector<std::string>{"close"}));
    // Ends the test on a wrong count, because the lines below index up to moments[4].
    ASSERT_EQ(waits.moments.size(), 5u);
    auto const start = waits.moments[4]; // a step in the past waits for the start itself
    EXPECT_GE(start, before);
    // The fraction has to survive: 2.5 gives 2500 ms after the start, not 2 s.
    EXPECT_EQ(waits.moments[0] - start, std::chrono::milliseconds{2500});
    EXPECT_EQ(waits.moments[1] - start, std::chrono::seconds{6});
    EXPECT_EQ(waits.moments[2] - start, std::chrono::seconds{1});
}

TEST_F(TestScriptRunTest, StartNeedsTestModeAndAReadableUtf8File) {
    auto main = app.add_window("main");
    test::write_file(folder.path() / "script.txt", "0 main x()\n");
    // The byte E7 opens a three-byte sequence, but a quote follows it, so the file is not valid
    // UTF-8.
    test::write_file(folder.path() / "latin1.txt", "0 main y('\xE7')\n");
    environment_.set("ZO_TEST_SCRIPT", (folder.path() / "script.txt").string());
    EXPECT_FALSE(start_test_script(launcher)); // not in test mode
    // An empty value is enough to turn test mode on. From here on, a refusal can come from the
    // script file alone.
    environment_.set("ZO_TEST", "");
    environment_.set("ZO_TEST_SCRIPT", (folder.path() / "missing.txt").string());
    EXPECT_FALSE(start_test_script(launcher)); // unreadable
    environment_.set("ZO_TEST_SCRIPT", (folder.path() / "latin1.txt").string());
    EXPECT_FALSE(start_test_script(launcher)); // not UTF-8
    EXPECT_TRUE(main->calls().empty());
    // With everything in place the thread runs the step: the refusals above were not a thread
    // that had not come yet.
    environment_.set("ZO_TEST_SCRIPT", (folder.path() / "script.txt").string());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_test_script(launcher));
    // The step runs on another thread, so the test polls for its call, for at most ten seconds; a
    // step that does not come then fails the checks below instead of hanging.
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (main->calls().empty() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read as soon as the call is seen, so the step must write its log line before it evaluates
    // the text.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "test script: 0s main\n");
    EXPECT_EQ(main->calls(), std::vector<std::string>{"eval x()"});
}

TEST_F(TestScriptRunTest, SnapshotsProbeOnlyVisibleWindows) {
    // Holds a slash, two quotes and a backslash. The assignment checked below must escape the
    // quotes and the backslash and leave the slash alone.
    environment_.set("ZO_TEST_MAP", "9/\"q\"\\");
    auto game = app.add_window("game");
    auto hidden = app.add_window("main", false);
    RecordedWaits waits;
    run_snapshots(app, {3, 1}, waits.wait());
    std::vector<std::string> const calls = game->calls();
    // Two marks with three evaluations each: the assignment of the two globals, the probe script,
    // then the script with the style rule.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], R"(eval window.ZO_TEST_MAP = "9/\"q\"\\"; window.ZO_TEST_HDFILE = "";)");
    EXPECT_EQ(calls[1], "eval " + std::string(probe_script()));
    EXPECT_NE(calls[2].find("animation:none!important;transition:none!important"),
              std::string::npos);
    EXPECT_NE(calls[2].find("1500"), std::string::npos);
    EXPECT_TRUE(hidden->calls().empty());
    // Two marks, each followed by the 400 ms pause after the one visible window.
    ASSERT_EQ(waits.moments.size(), 4u);
    // Index 0 is the wait for mark 3 and index 2 the wait for mark 1, so the difference is 1 - 3 =
    // -2 seconds. Both marks count from one start and keep the order given.
    EXPECT_EQ(waits.moments[2] - waits.moments[0], std::chrono::seconds{-2});
}

TEST(ProbeScriptTest, PostsTheReportWithItsKeysInOrder) {
    std::string const script(probe_script());
    EXPECT_NE(script.find("'/__test/report'"), std::string::npos);
    // Each search begins where the previous key was found, so a key that stands too early in the
    // script is missed. The six blanks of indentation in front keep a key from matching the tail
    // of a longer name.
    std::size_t position = 0;
    for (char const* key : {"title:", "rafHz:", "text:", "inputs:", "map:", "mapHd:", "hdTile:",
                            "hdTileStatus:", "view:"}) {
        std::size_t const found = script.find(std::string("      ") + key, position);
        ASSERT_NE(found, std::string::npos) << key;
        position = found;
    }
}

TEST(JsStringTest, EscapesQuotesBackslashesAndControls) {
    // The line feed has a short escape; the control byte 1 has none and takes the four-digit form.
    // The surrounding quotes are part of the result.
    EXPECT_EQ(js_string_literal("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
    EXPECT_EQ(js_string_literal(""), R"("")");
}

class ParkingTest : public test::LauncherFixture {};

TEST_F(ParkingTest, OnlyInTestMode) {
    test::FakeWindow window("game");
    park_window_for_tests(window);
    EXPECT_TRUE(window.calls().empty());
    environment_.set("ZO_TEST", "");
    park_window_for_tests(window);
    EXPECT_EQ(window.calls(), (std::vector<std::string>{"move -20000,-20000"}));
}

TEST_F(ParkingTest, DeferredShowStaysOffScreen) {
    environment_.set("ZO_TEST", "");
    test::FakeWindow window("game");
    show_window_deferred(window);
    // The move comes before the show, so that the window does not appear on screen first, and
    // again after it, which holds even if showing places the window anew.
    EXPECT_EQ(window.calls(),
              (std::vector<std::string>{"move -20000,-20000", "show", "move -20000,-20000"}));
}

} // namespace
} // namespace zarvo
