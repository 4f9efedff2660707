/*
 * Pins down the behaviour of FakeApp that other tests can build on: windows are plain records, and
 * queued work runs when the test asks for it. Builders go into create_window, which gives back a
 * handle or an exact error text, and the handle then collects operations and scripts. Closing a
 * window reports its events through the builder's callback and frees the label, while the old
 * handle stays around to answer with errors. Each test makes its own FakeApp, so no state passes
 * between them.
 */
#include "shell/fake/fake_app.hpp"

#include <gtest/gtest.h>

namespace zarvo::shell {
namespace {

using fake::FakeApp;
using fake::FakeOptions;

WindowBuilder window(std::string label, WindowContent content) {
    WindowBuilder builder;
    builder.label = std::move(label);
    builder.content = std::move(content);
    return builder;
}

TEST(FakeAppTest, RecordsWindowsAndRefusesDuplicatesAndUnknownPages) {
    FakeApp app;
    auto builder = window("game", ExternalUrl{"https://www.zarvoonline.test/oyna"});
    builder.visibility = Visibility::Hidden;
    builder.position = Position{-20000, -20000};
    auto created = app.create_window(builder);
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)->label(), "game");
    EXPECT_EQ(app.create_window(builder).error(), "shell: a window labelled game exists");
    EXPECT_EQ(app.create_window(window("main", AppPage{"nope.html"})).error(),
              "shell: no page nope.html in the asset table");
    EXPECT_EQ(app.create_window(window("", AppPage{"index.html"})).error(),
              "shell: a window needs a label");
    auto game = app.window("game");
    ASSERT_TRUE(game);
    EXPECT_FALSE(game->visible());
    EXPECT_EQ(game->position()->x, -20000);
    ASSERT_TRUE(game->show());
    ASSERT_TRUE(game->move_to({-20000, -20000}));
    // A script goes into its own list, so operations() below holds just the show and the move.
    ASSERT_TRUE(game->evaluate_script("1+1"));
    EXPECT_EQ(game->operations(), (std::vector<std::string>{"show", "move"}));
    EXPECT_EQ(game->scripts(), (std::vector<std::string>{"1+1"}));
    EXPECT_EQ(*game->is_visible(), true);
    // The three refused builders left nothing behind.
    EXPECT_EQ(app.windows().size(), 1u);
    EXPECT_EQ(app.get_window("main"), nullptr);
}

TEST(FakeAppTest, ClosingSendsCloseRequestedThenDestroyedAndFreesTheLabel) {
    FakeApp app;
    std::vector<WindowEventKind> events;
    auto builder = window("game", ExternalUrl{"https://www.zarvoonline.test/oyna"});
    builder.on_event = [&](WindowEvent const& event) {
        EXPECT_EQ(event.window_label, "game");
        events.push_back(event.kind);
    };
    auto created = app.create_window(builder);
    ASSERT_TRUE(created);
    ASSERT_TRUE((*created)->close());
    // No main tasks are run in between, so both events must have arrived inside close().
    EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested,
                                                    WindowEventKind::Destroyed}));
    EXPECT_EQ(app.get_window("game"), nullptr);
    EXPECT_EQ((*created)->show().error(), "shell: no window game");
    EXPECT_TRUE(app.create_window(builder));
    // The list of created labels keeps closed windows too, hence the same name twice.
    EXPECT_EQ(app.created_labels(), (std::vector<std::string>{"game", "game"}));
}

TEST(FakeAppTest, MainThreadTasksWaitForTheTest) {
    FakeApp app;
    int ran = 0;
    ASSERT_TRUE(app.run_on_main_thread([&] {
        ++ran;
        app.run_on_main_thread([&] { ++ran; });
    }));
    EXPECT_EQ(ran, 0);
    // The first task queues a second one while the queue is being drained, and the same call runs
    // it as well: 2 tasks.
    EXPECT_EQ(app.run_main_tasks(), 2u);
    EXPECT_EQ(ran, 2);
}

TEST(FakeAppTest, RecordsExitRestartAndSecondStarts) {
    std::vector<SecondStart> starts;
    FakeOptions options;
    options.on_second_instance = [&](App&, SecondStart start) { starts.push_back(start); };
    FakeApp app(options);
    EXPECT_FALSE(app.exit_code());
    // Both calls are only recorded, so the test carries on after them.
    app.exit(3);
    app.restart();
    EXPECT_EQ(app.exit_code(), 3);
    EXPECT_EQ(app.restarts(), 1);
    app.second_start({{"zarvo-launcher", "--x"}, "/tmp"});
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].arguments[1], "--x");
    EXPECT_EQ(starts[0].working_dir, "/tmp");
    EXPECT_EQ(app.resource_dir(), "/opt/zarvo");
}

} // namespace
} // namespace zarvo::shell
