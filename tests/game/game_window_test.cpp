/*
 * Checks how the game window is opened, from the texts in the environment to the window the shell
 * is asked for. The functions that work out query and size are run through tables first;
 * GameWindowTest then sends requests to open_game_window on a fake app that already has a main
 * window. What was asked of the shell is read back from the window's builder and its recorded
 * operations, and slot shows which context was kept. The environment is read when the window
 * opens, so a test sets its variables before it calls open.
 */
#include "game/game_window.hpp"

#include "game/network_fetch.hpp"
#include "game/page_scripts.hpp"
#include "shell/fake/fake_app.hpp"
#include "store/store.hpp"
#include "support/content_builder.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace zarvo::game {
namespace {

namespace testing = zarvo::testing;

// A query that is given is dropped here, so the variable has no effect on a normal run.
TEST(GameQueryTest, OutsideTestModeTheQueryIsEmpty) {
    EXPECT_EQ(game_query(false, "?a=1"), "");
    EXPECT_EQ(game_query(false, std::nullopt), "");
}

TEST(GameQueryTest, TestModeAlwaysNamesALoopbackGateway) {
    struct Case {
        std::optional<std::string> query;
        std::string result;
    };
    // The given query is kept as it is, and the gateway is added unless one on a loopback host is
    // already named. The value is decoded first, so "ws%3A%2F%2Flocalhost%3A8080" counts. A wss
    // address does not, nor does "127.0.0.1.evil", which shows that the host is compared whole and
    // not by its beginning. A query without a question mark gets none: "a=1" becomes "a=1&gw=...".
    Case const cases[] = {
        {std::nullopt, "?gw=ws://127.0.0.1:9/"},
        {"", "?gw=ws://127.0.0.1:9/"},
        {"?a=1", "?a=1&gw=ws://127.0.0.1:9/"},
        {"?gw=ws%3A%2F%2Flocalhost%3A8080", "?gw=ws%3A%2F%2Flocalhost%3A8080"},
        {"?gw=wss://127.0.0.1:1/", "?gw=wss://127.0.0.1:1/&gw=ws://127.0.0.1:9/"},
        {"??a=1&gw=ws://[::1]:5/", "??a=1&gw=ws://[::1]:5/"},
        {"?gw=ws://127.0.0.1.evil:1/", "?gw=ws://127.0.0.1.evil:1/&gw=ws://127.0.0.1:9/"},
        {"?gw=", "?gw=&gw=ws://127.0.0.1:9/"},
        {"a=1", "a=1&gw=ws://127.0.0.1:9/"},
    };
    for (Case const& test : cases) {
        EXPECT_EQ(game_query(true, test.query), test.result) << test.query.value_or("(unset)");
    }
}

TEST(GameWindowSizeTest, Table) {
    struct Case {
        std::optional<std::string> value;
        double width;
        double height;
    };
    // Both sides of a lower-case x must be numbers in full, or both sizes fall back: "abcx100"
    // gives 1280 by 720 and does not keep the 100. In "1x2x3" the second side is "2x3", which is
    // no number. Zero and fractions are taken as they stand, with no lower limit.
    Case const cases[] = {
        {"1600x900", 1600, 900},
        {"1600X900", 1280, 720},
        {"abcx100", 1280, 720},
        {"100x", 1280, 720},
        {std::nullopt, 1280, 720},
        {"0x0", 0, 0},
        {"1280.5x720.25", 1280.5, 720.25},
        {"1x2x3", 1280, 720},
        {" 1x2", 1280, 720},
    };
    for (Case const& test : cases) {
        auto const size = game_window_size(test.value);
        EXPECT_EQ(size.width, test.width) << test.value.value_or("(unset)");
        EXPECT_EQ(size.height, test.height) << test.value.value_or("(unset)");
    }
}

// The placeholder must be gone and the host must stand in double quotes, as a script string. A
// leftover placeholder would make the script compare against a host that does not exist.
TEST(PageScriptsTest, SiteHostIsFilledIn) {
    EXPECT_EQ(game_config_script().find("__ZARVO_SITE_HOST__"), std::string::npos);
    EXPECT_NE(game_config_script().find("\"" + std::string(site_host()) + "\""), std::string::npos);
    EXPECT_NE(test_guard_script().find("\"" + std::string(site_host()) + "\""), std::string::npos);
    EXPECT_NE(mute_script().find("createGain"), std::string::npos);
}

// Holds one fake app with a main window, plus what a request needs. events and deferred_shows
// count the calls of the two callbacks that open passes along, so a test can tell when each one
// ran.
class GameWindowTest : public ::testing::Test {
protected:
    testing::TempFolder folder;
    testing::ScopedEnvironment environment;
    // An empty index is enough: opening needs a store that is not null, and no file is requested
    // from it here.
    std::shared_ptr<Store> store = std::make_shared<Store>(folder.path(), FileIndex{});
    std::shared_ptr<HdState> hd = std::make_shared<HdState>();
    GameContextSlot slot;
    std::optional<shell::fake::FakeApp> app;
    int events = 0;
    int deferred_shows = 0;

    // Unsets the variables that shape the window, so each test starts from a normal run whatever
    // the caller's environment holds.
    void SetUp() override {
        for (char const* name :
             {"ZO_TEST", "ZO_TEST_QUERY", "ZO_GAME_SIZE", "ZO_MUTE", "ZO_TEST_JS"}) {
            environment.set(name, std::nullopt);
        }
        make_app({});
    }

    // Replaces the app, so a test can start over with other options after SetUp has run.
    // References to windows of the earlier app must not be used after this.
    void make_app(shell::fake::FakeOptions options) {
        app.emplace(std::move(options));
        shell::WindowBuilder main;
        main.label = "main";
        main.content = shell::AppPage{"index.html"};
        ASSERT_TRUE(app->create_window(std::move(main)));
    }

    // A null argument stands for the fixture's own store, so a request without a store cannot be
    // made here; the tests for that case fill in GameWindowRequest themselves. Both callbacks
    // capture this and are valid only while the fixture lives.
    std::expected<void, std::string> open(std::shared_ptr<Store> with = nullptr) {
        return open_game_window(GameWindowRequest{*app, slot, with ? with : store, hd, nullptr,
                                                  [this](shell::WindowEvent const&) { ++events; },
                                                  [this](shell::Window& window) {
                                                      ++deferred_shows;
                                                      (void)window.show();
                                                  }});
    }

    // Needs an open game window, since the pointer is used without a test. The reference belongs
    // to that window and is not to be kept past its close.
    shell::WindowBuilder const& game_builder() { return app->window("game")->builder(); }
};

TEST_F(GameWindowTest, NoStoreIsNotReadyAndOpensNothing) {
    auto const result =
        open_game_window(GameWindowRequest{*app, slot, nullptr, hd, nullptr, {}, {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "not ready");
    EXPECT_EQ(app->window("game"), nullptr);
    EXPECT_EQ(slot.copy(), nullptr);
    EXPECT_TRUE(app->window("main")->visible());
}

// The query and the script are set without ZO_TEST, so both must be ignored: the address has no
// query and the config script is the only one.
TEST_F(GameWindowTest, OpensTheSitePageCentredAndHidesMain) {
    environment.set("ZO_TEST_QUERY", "?a=1");
    environment.set("ZO_TEST_JS", (folder.path() / "x.js").string());
    testing::write_file(folder.path() / "x.js", "window.x = 1;");
    ASSERT_TRUE(open());
    auto const& builder = game_builder();
    EXPECT_EQ(builder.label, "game");
    EXPECT_EQ(std::get<shell::ExternalUrl>(builder.content).url, site_origin() + "/oyna");
    EXPECT_EQ(builder.title, "Zarvo Online");
    EXPECT_EQ(builder.inner_size.width, 1280);
    EXPECT_EQ(builder.inner_size.height, 720);
    ASSERT_TRUE(builder.min_inner_size);
    EXPECT_EQ(builder.min_inner_size->width, 960);
    EXPECT_EQ(builder.min_inner_size->height, 540);
    EXPECT_EQ(builder.resizable, shell::Resizable::Yes);
    EXPECT_EQ(builder.profile, shell::WebProfile::Game);
    EXPECT_FALSE(builder.position);
    EXPECT_EQ(builder.visibility, shell::Visibility::Visible);
    EXPECT_EQ(builder.window_focus, shell::Focus::Take);
    EXPECT_EQ(builder.webview_focus, shell::Focus::Take);
    EXPECT_EQ(builder.init_scripts, std::vector<std::string>{game_config_script()});
    EXPECT_FALSE(app->window("main")->visible());

    auto const context = slot.copy();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->store, store);
    EXPECT_EQ(context->hd, hd);
    EXPECT_EQ(app->run_main_tasks(), 0U); // nothing deferred outside test mode

    // Calling the stored handler by hand shows that the request's own callback was given to the
    // window.
    builder.on_event(shell::WindowEvent{"game", shell::WindowEventKind::Destroyed});
    EXPECT_EQ(events, 1);
}

TEST_F(GameWindowTest, TestModeParksHidesAndAddsTheGuardAndTheTestScript) {
    environment.set("ZO_TEST", "");
    environment.set("ZO_MUTE", "");
    environment.set("ZO_GAME_SIZE", "1600x900");
    environment.set("ZO_TEST_JS", (folder.path() / "x.js").string());
    testing::write_file(folder.path() / "x.js", "window.x = 1;");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(open());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "play: opening the game window\n");
    auto const& builder = game_builder();
    EXPECT_EQ(std::get<shell::ExternalUrl>(builder.content).url,
              site_origin() + "/oyna?gw=ws://127.0.0.1:9/");
    EXPECT_EQ(builder.inner_size.width, 1600);
    EXPECT_EQ(builder.inner_size.height, 900);
    ASSERT_TRUE(builder.position);
    EXPECT_EQ(builder.position->x, -20000);
    EXPECT_EQ(builder.position->y, -20000);
    EXPECT_EQ(builder.visibility, shell::Visibility::Hidden);
    EXPECT_EQ(builder.window_focus, shell::Focus::Leave);
    EXPECT_EQ(builder.webview_focus, shell::Focus::Leave);
    // The order is part of the check: the config comes first, then mute and guard, and the test
    // script last, so that it runs with the others in place.
    EXPECT_EQ(builder.init_scripts,
              (std::vector<std::string>{game_config_script(), mute_script(), test_guard_script(),
                                        "window.x = 1;"}));
    // In test mode the window is built hidden and its show is queued as a main task. The count is
    // therefore 0 until run_main_tasks runs that one task.
    EXPECT_EQ(deferred_shows, 0);
    EXPECT_EQ(app->run_main_tasks(), 1U);
    EXPECT_EQ(deferred_shows, 1);
    EXPECT_TRUE(app->window("game")->visible());
}

// Runs once with a file that does not exist and once with bytes that are not UTF-8. In both cases
// the window opens, just without the extra script.
TEST_F(GameWindowTest, UnreadableOrNonUtf8TestScriptIsIgnored) {
    environment.set("ZO_TEST", "1");
    for (std::string const& name : {std::string("missing.js"), std::string("bad.js")}) {
        testing::write_file(folder.path() / "bad.js", "\xFF\xFE");
        environment.set("ZO_TEST_JS", (folder.path() / name).string());
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(open());
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(game_builder().init_scripts,
                  (std::vector<std::string>{game_config_script(), test_guard_script()}))
            << name;
        // Without this close the second pass would only focus the open window, and the scripts
        // compared would be those of the first pass.
        app->user_closes("game");
    }
}

// Muting depends on its own variable alone; the guard script belongs to test mode and must be
// absent.
TEST_F(GameWindowTest, MuteOutsideTestModeAddsOnlyTheMuteScript) {
    environment.set("ZO_MUTE", "");
    ASSERT_TRUE(open());
    EXPECT_EQ(game_builder().init_scripts,
              (std::vector<std::string>{game_config_script(), mute_script()}));
}

// The second request brings another store, yet the slot keeps the first context, so the open page
// goes on with the store it was opened with. The labels show that no second window was created.
TEST_F(GameWindowTest, SecondOpenFocusesTheWindowAndKeepsTheContext) {
    ASSERT_TRUE(open());
    auto const first = slot.copy();
    auto other = std::make_shared<Store>(folder.path(), FileIndex{});
    ASSERT_TRUE(open(other));
    EXPECT_EQ(slot.copy(), first);
    EXPECT_EQ(app->created_labels(), (std::vector<std::string>{"main", "game"}));
    auto const operations = app->window("game")->operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "focus"), 1);
}

// The store is checked before the open window is looked for: the request fails and not even a
// focus is recorded.
TEST_F(GameWindowTest, NoStoreIsNotReadyEvenWithTheWindowOpen) {
    ASSERT_TRUE(open());
    auto const result =
        open_game_window(GameWindowRequest{*app, slot, nullptr, hd, nullptr, {}, {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "not ready");
    EXPECT_TRUE(app->window("game")->operations().empty());
}

TEST_F(GameWindowTest, BuildFailureIsLoggedAndKeepsTheContextAndMain) {
    shell::fake::FakeOptions options;
    // Makes the fake shell refuse the window with the label "game", while main can still be
    // created.
    options.window_errors["game"] = "shell: no display";
    make_app(std::move(options));
    ::testing::internal::CaptureStderr();
    auto const result = open();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "play: shell: no display\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "shell: no display");
    // The context is in the slot although the build failed, so it is stored before the window is
    // built. Main is hidden only after a successful build, which leaves the user a window to
    // return to.
    EXPECT_NE(slot.copy(), nullptr);
    EXPECT_TRUE(app->window("main")->visible());
}

} // namespace
} // namespace zarvo::game
