// `play` and the close of the game window on the fake shell: the game window opens only with an
// open store, a second Play focuses it, and its close brings the launcher back with one new check.

#include "app/commands.hpp"
#include "app/game_session.hpp"
#include "check_fixture.hpp"
#include "game/network_fetch.hpp"
#include "support/recording_sink.hpp"

namespace zarvo::test {
namespace {

// Extends the CheckTest fixture with a main window, built in the constructor because play hides it
// and the close of the game window shows it again. Tests send commands through call, then read the
// outcome from launcher_.state and from what the fake app_ recorded.
class PlayTest : public CheckTest {
protected:
    PlayTest() {
        shell::WindowBuilder main;
        main.label = "main";
        main.content = shell::AppPage{"index.html"};
        (void)app_->create_window(std::move(main));
    }

    // Cleared here and not at the end of the test that sets it, so the flag is dropped even when
    // an ASSERT leaves that test early.
    ~PlayTest() override { update_installed.exchange(false); }

    // Sends one command as the main window would and blocks until its reply is there. The sink
    // gives the reply as one text, the outcome followed by the value: "resolve true" or "reject
    // not ready".
    std::string call(std::string command, std::string args = "{}") {
        auto sink = std::make_shared<testing::RecordingSink>();
        dispatch_command(launcher_, shell::CommandCall{"main", command, args}, shell::Reply(sink));
        return sink->wait();
    }

    // A first check that reaches "ready", so a store is open.
    void check_once() {
        // The command resolves once the check has started, so the helper also waits for the event
        // that ends it. An ASSERT that fails here returns from this helper only.
        serve_from_host();
        ASSERT_EQ(call("check", R"({"repair":false})"), "resolve true");
        ASSERT_EQ(wait_for_final_event()["phase"], "ready");
    }

    // Counts finished checks, whether they ended well or not. The conditional binds looser than
    // ||, so each payload adds 1 or 0. After check_once the count is 1, so a check started by the
    // close shows as 2.
    std::size_t final_events() const {
        std::size_t count = 0;
        for (auto const& payload : payloads("patch")) {
            count += payload["phase"] == "ready" || payload["phase"] == "error" ? 1 : 0;
        }
        return count;
    }

    std::size_t recheck_events() const {
        std::size_t count = 0;
        for (auto const& event : app_->emitted()) {
            count += event.name == "recheck" ? 1 : 0;
        }
        return count;
    }
};

TEST_F(PlayTest, PlayBeforeTheFirstCheckIsNotReady) {
    EXPECT_EQ(call("play"), "reject not ready");
    EXPECT_EQ(app_->window("game"), nullptr);
    EXPECT_EQ(launcher_.state->game_context_copy(), nullptr);
}

// The last three comparisons are between pointers: the context must share the launcher's own
// store, hd and http, not hold equal ones.
TEST_F(PlayTest, PlayAfterACheckOpensTheGameWindowAndHidesMain) {
    check_once();
    EXPECT_EQ(call("play"), "resolve null");
    auto game = app_->window("game");
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(std::get<shell::ExternalUrl>(game->builder().content).url,
              game::site_origin() + "/oyna");
    EXPECT_FALSE(app_->window("main")->visible());
    auto const context = launcher_.state->game_context_copy();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->store, launcher_.state->store_copy());
    EXPECT_EQ(context->hd, launcher_.state->hd);
    EXPECT_EQ(context->http, launcher_.state->http);
}

TEST_F(PlayTest, SecondPlayFocusesTheOpenWindow) {
    check_once();
    ASSERT_EQ(call("play"), "resolve null");
    // Kept to compare by pointer: a second play that built a new context would differ here even
    // with the same content.
    auto const context = launcher_.state->game_context_copy();
    EXPECT_EQ(call("play"), "resolve null");
    EXPECT_EQ(launcher_.state->game_context_copy(), context);
    auto const operations = app_->window("game")->operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "focus"), 1);
}

TEST_F(PlayTest, PlayWhileACheckRunsIsNotReady) {
    check_once();
    // The stall holds the next check open for 300 ms, so that play arrives while it runs. Without
    // it the check could finish first and play would resolve.
    host_->set_fault("latest.json",
                     testing::Fault{.stall = std::chrono::milliseconds(300), .times = 1});
    ASSERT_EQ(call("check", R"({"repair":false})"), "resolve true");
    EXPECT_EQ(call("play"), "reject not ready");
    wait_for_final_event();
}

TEST_F(PlayTest, ClosingShowsMainEmitsRecheckAndStartsOneCheck) {
    check_once();
    ASSERT_EQ(call("play"), "resolve null");
    app_->user_closes("game");
    EXPECT_EQ(launcher_.state->game_context_copy(), nullptr);
    EXPECT_TRUE(app_->window("main")->visible());
    EXPECT_EQ(recheck_events(), 1U);
    // One final event comes from check_once and one from the check that the close starts.
    EXPECT_TRUE(wait_until([&] { return final_events() == 2; }));
    // Waited for apart from the final event, since play is rejected while busy is set.
    EXPECT_TRUE(wait_until([&] { return !launcher_.state->busy.load(); }));
    EXPECT_EQ(call("play"), "resolve null"); // a new window and a new context
    EXPECT_NE(app_->window("game"), nullptr);
}

TEST_F(PlayTest, ClosingWhileATaskRunsStartsNoSecondCheck) {
    check_once();
    ASSERT_EQ(call("play"), "resolve null");
    // Setting the flag by hand stands in for a running task. The close still emits recheck but
    // must not start a check of its own.
    launcher_.state->busy.exchange(true);
    app_->user_closes("game");
    EXPECT_EQ(recheck_events(), 1U);
    // That no check started can only be seen by giving one time to finish; the count must still be
    // the 1 from check_once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(final_events(), 1U);
    launcher_.state->busy.exchange(false);
}

TEST_F(PlayTest, ClosingInTestModeParksMain) {
    check_once();
    ASSERT_EQ(call("play"), "resolve null");
    // Set only after play, so the game window opens as it does outside test mode and just the
    // close runs in it.
    environment_.set("ZO_TEST", "");
    app_->user_closes("game");
    auto const position = app_->window("main")->position();
    ASSERT_TRUE(position);
    EXPECT_EQ(position->x, -20000);
    EXPECT_TRUE(wait_until([&] { return final_events() == 2; }));
}

// The restart replaces the return to the launcher: the context is cleared, but main stays hidden,
// no recheck goes out and busy is not taken.
TEST_F(PlayTest, ClosingWithAnInstalledUpdateRestartsInstead) {
    check_once();
    ASSERT_EQ(call("play"), "resolve null");
    update_installed.exchange(true);
    ::testing::internal::CaptureStderr();
    app_->user_closes("game");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "launcher update: restarting after the game window closed\n");
    EXPECT_EQ(app_->restarts(), 1);
    EXPECT_EQ(launcher_.state->game_context_copy(), nullptr);
    EXPECT_EQ(recheck_events(), 0U);
    EXPECT_FALSE(app_->window("main")->visible());
    EXPECT_FALSE(launcher_.state->busy.load());
}

// Hands events straight to the handler. A close request is not yet a close, so the context must
// outlast it.
TEST_F(PlayTest, OtherEventsOfTheGameWindowDoNothing) {
    check_once();
    ASSERT_EQ(call("play"), "resolve null");
    on_game_window_event(launcher_, shell::WindowEvent{"game", shell::WindowEventKind::Focused});
    on_game_window_event(launcher_,
                         shell::WindowEvent{"game", shell::WindowEventKind::CloseRequested});
    EXPECT_NE(launcher_.state->game_context_copy(), nullptr);
    EXPECT_EQ(recheck_events(), 0U);
}

} // namespace
} // namespace zarvo::test
