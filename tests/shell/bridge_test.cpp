/*
 * Checks the bridge between web pages and the program on a fake backend, without real windows. A
 * page's message enters through call() or post_message(); the bridge judges the window label and
 * page address, then passes a program command to on_command or answers a "plugin:" service command
 * itself. The answer lands in an outcome as JSON text or an error. Events travel the other way,
 * from emit() to the listeners that pages registered, and the fake records each delivery. Further
 * tests cover the one-time answer objects for commands and scheme requests, and the rules for
 * local page addresses.
 */
#include "shell/bridge.hpp"
#include "shell/fake/fake_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace zarvo::shell {
namespace {

using fake::FakeApp;
using fake::FakeOptions;
using nlohmann::json;

// Shows a page of the app itself, whereas game_window() shows an outside address. The permission
// tests rest on this difference as well as on the labels.
WindowBuilder main_window() {
    WindowBuilder builder;
    builder.label = "main";
    builder.content = AppPage{"index.html"};
    return builder;
}

WindowBuilder game_window() {
    WindowBuilder builder;
    builder.label = "game";
    builder.content = ExternalUrl{"https://www.zarvoonline.test/oyna"};
    return builder;
}

// A fake with "main" and "game" open whose program handler records every call and answers
// {"echo": <command>}.
class BridgeTest : public ::testing::Test {
protected:
    // options() runs before app_ exists and hands out a lambda that holds this. That works because
    // calls_ is declared ahead of app_ and is therefore already built.
    BridgeTest() : app_(options()) {
        // EXPECT rather than ASSERT, since the ASSERT macros return from the function and can't be
        // used in a constructor.
        EXPECT_TRUE(app_.create_window(main_window()));
        EXPECT_TRUE(app_.create_window(game_window()));
    }

    FakeOptions options() {
        FakeOptions options;
        options.on_command = [this](CommandCall call, Reply reply) {
            calls_.push_back(call);
            // Answering consumes the reply, hence the std::move. The value must be JSON text, so
            // the object is dumped first.
            std::move(reply).resolve(json{{"echo", call.command}}.dump());
        };
        return options;
    }

    // Must stay above app_: the handler stored in app_ writes here, so this vector has to be built
    // first and destroyed last.
    std::vector<CommandCall> calls_;
    FakeApp app_;
};

TEST_F(BridgeTest, ProgramCommandFromMainReachesTheProgramWithItsLabel) {
    auto outcome = app_.call("main", "info", R"({"lang":"en"})");
    // value() is an optional that is empty after a rejection, so it is checked before it is
    // dereferenced. The JSON texts are then compared parsed, which leaves spacing and key order
    // out of it.
    ASSERT_TRUE(outcome->value());
    EXPECT_EQ(json::parse(*outcome->value()), json({{"echo", "info"}}));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].window_label, "main");
    EXPECT_EQ(json::parse(calls_[0].args_json), json({{"lang", "en"}}));
}

TEST_F(BridgeTest, MissingArgumentsReachTheProgramAsAnEmptyObject) {
    // post_message sends the raw message together with the sender's address, which makes it
    // possible to leave out "args" altogether.
    auto outcome = app_.post_message("main", app_page_url("index.html"), R"({"cmd":"info"})");
    ASSERT_TRUE(outcome->value());
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].args_json, "{}");
}

TEST_F(BridgeTest, ProgramCommandsAreRefusedToEveryOtherCaller) {
    struct Case {
        char const* label;
        std::optional<std::string> page;
    };
    // Each case breaks one condition: the wrong window, the right window on an outside page, an
    // address under the app's origin that names no existing page, and a local page under a label
    // that isn't "main". Both label and page have to fit.
    for (auto const& [label, page] :
         {Case{"game", std::nullopt}, Case{"main", "https://www.zarvoonline.test/oyna"},
          Case{"main", "zarvo-app://localhost/missing.html"},
          Case{"other", app_page_url("index.html")}}) {
        auto outcome = app_.call(label, "info", "{}", page);
        ASSERT_TRUE(outcome->error()) << label;
        EXPECT_EQ(*outcome->error(), "info not allowed on this window");
    }
    // The refusals happen before the handler, so the program never sees these calls.
    EXPECT_TRUE(calls_.empty());
}

TEST_F(BridgeTest, ServiceCommandsFollowThePermissionTable) {
    struct Case {
        char const* label;
        char const* command;
        std::optional<std::string> page;
        bool allowed;
    };
    // Allowed and refused rows differ in one respect where possible: the last row repeats the
    // first command from "main" but with an outside page, and the game window is refused even the
    // harmless version query.
    Case const cases[] = {
        {"main", "plugin:event|listen", std::nullopt, true},
        {"main", "plugin:app|version", std::nullopt, true},
        {"main", "plugin:dialog|save", std::nullopt, false},
        {"main", "plugin:menu|popup", std::nullopt, false},
        {"main", "plugin:tray|set_icon", std::nullopt, false},
        {"main", "plugin:updater|check", std::nullopt, false},
        {"main", "plugin:window|set_position", std::nullopt, false},
        {"game", "plugin:event|listen", std::nullopt, false},
        {"game", "plugin:app|version", std::nullopt, false},
        {"main", "plugin:event|listen", "https://www.zarvoonline.test/", false},
    };
    for (auto const& test : cases) {
        // All rows share one set of arguments. It suits listen, and for the refused rows it
        // doesn't matter, because the expected error speaks of permission and not of arguments.
        auto outcome =
            app_.call(test.label, test.command, R"({"event":"patch","handler":1})", test.page);
        ASSERT_TRUE(outcome->answered()) << test.command;
        EXPECT_EQ(outcome->value().has_value(), test.allowed) << test.label << " " << test.command;
        if (!test.allowed) {
            EXPECT_EQ(*outcome->error(), std::string(test.command) + " not allowed on this window");
        }
    }
}

TEST_F(BridgeTest, MalformedMessagesAreRejected) {
    // In turn: empty text, JSON that isn't an object, a command that isn't a string, no command at
    // all, and text that isn't JSON. All get the same error, so the page always receives an
    // answer.
    for (auto const* message : {"", "[]", R"({"cmd":1})", R"({"args":{}})", "not json"}) {
        auto outcome = app_.post_message("main", app_page_url("index.html"), message);
        ASSERT_TRUE(outcome->error()) << message;
        EXPECT_EQ(*outcome->error(), "shell: malformed call");
    }
}

TEST_F(BridgeTest, EmitReachesOnlyTheListenersOfThatEvent) {
    // The handler number is chosen by the page and comes back in the "ids" of a delivery, which is
    // how the page finds its callback.
    ASSERT_TRUE(
        app_.call("main", "plugin:event|listen", R"({"event":"patch","handler":7})")->value());
    ASSERT_TRUE(app_.call("main", "plugin:event|listen", R"({"event":"hd","handler":8})")->value());
    app_.emit("patch", R"({"phase":"ready"})");
    app_.emit("other", "1");
    auto delivered = app_.delivered("main");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(json::parse(delivered[0]),
              json({{"event", "patch"}, {"ids", {7}}, {"payload", {{"phase", "ready"}}}}));
    EXPECT_TRUE(app_.delivered("game").empty());
    // emitted() records both emits, even "other", which has no listener; delivered() holds only
    // what reached a window.
    ASSERT_EQ(app_.emitted().size(), 2u);
}

// Two listeners for one event in the same window share a single delivery that lists their ids.
// After id 1 is removed, the one delivery carries just [2].
TEST_F(BridgeTest, UnlistenAndReloadStopDeliveries) {
    ASSERT_TRUE(
        app_.call("main", "plugin:event|listen", R"({"event":"patch","handler":1})")->value());
    ASSERT_TRUE(
        app_.call("main", "plugin:event|listen", R"({"event":"patch","handler":2})")->value());
    ASSERT_TRUE(
        app_.call("main", "plugin:event|unlisten", R"({"event":"patch","eventId":1})")->value());
    app_.emit("patch", "null");
    ASSERT_EQ(app_.delivered("main").size(), 1u);
    EXPECT_EQ(json::parse(app_.delivered("main")[0])["ids"], json({2}));

    app_.bridge().forget_window("main"); // what the backend does when a new page starts loading
    app_.emit("patch", "null");
    // delivered() keeps adding up, so a count that is still 1 means that the second emit reached
    // nobody.
    EXPECT_EQ(app_.delivered("main").size(), 1u);
}

TEST_F(BridgeTest, APayloadThatIsNotJsonArrivesAsNull) {
    ASSERT_TRUE(app_.call("main", "plugin:event|listen", R"({"event":"x","handler":1})")->value());
    // The event still arrives, with null in place of the broken text, so the detail as a whole
    // remains valid JSON.
    app_.emit("x", "{broken");
    ASSERT_EQ(app_.delivered("main").size(), 1u);
    EXPECT_TRUE(json::parse(app_.delivered("main")[0])["payload"].is_null());
}

TEST_F(BridgeTest, DeliveryScriptCarriesTheDetailAsAStringLiteral) {
    ASSERT_TRUE(app_.call("main", "plugin:event|listen", R"({"event":"x","handler":1})")->value());
    // The payload is a valid JSON string whose text contains a quote, a closing parenthesis and a
    // script end tag. Pasted into the script unescaped, it could end the literal early and run the
    // rest as code. deliveries() is called directly because it returns the script itself.
    auto list = app_.bridge().deliveries("x", R"("</script>\"); alert(1); (\"")");
    ASSERT_EQ(list.size(), 1u);
    std::string const prefix =
        "document.dispatchEvent(new CustomEvent(\"zarvo-shell:event\", { detail: ";
    ASSERT_TRUE(list[0].script.starts_with(prefix));
    auto literal = list[0].script.substr(prefix.size());
    // Cuts off as many characters as the closing part has. What is left must parse as exactly one
    // JSON string, and decoding it must give detail_json back; a literal that ended early would
    // make the parse throw.
    literal = literal.substr(0, literal.size() - std::string(" }));").size());
    EXPECT_EQ(json::parse(literal).get<std::string>(), list[0].detail_json);
}

TEST_F(BridgeTest, EmitFromThePageGoesToEveryListenerAndEmitToOnlyToItsTarget) {
    ASSERT_TRUE(
        app_.call("main", "plugin:event|listen", R"({"event":"ping","handler":3})")->value());
    ASSERT_TRUE(
        app_.call("main", "plugin:event|emit", R"({"event":"ping","payload":{"n":1}})")->value());
    ASSERT_EQ(app_.emitted().size(), 1u);
    EXPECT_EQ(app_.emitted()[0].payload, R"({"n":1})");
    ASSERT_TRUE(
        app_.call("main", "plugin:event|emit_to", R"({"target":"game","event":"ping"})")->value());
    ASSERT_TRUE(
        app_.call("main", "plugin:event|emit_to", R"({"target":"main","event":"ping"})")->value());
    // One delivery from emit and one from emit_to "main". The emit_to "game" succeeded as a call
    // but added nothing here, although main listens for the same event.
    EXPECT_EQ(app_.delivered("main").size(), 2u);
    EXPECT_EQ(app_.call("main", "plugin:event|emit_to", R"({"event":"ping"})")->error(),
              "emit_to: needs a target window");
    EXPECT_EQ(app_.call("main", "plugin:event|emit", "{}")->error(), "emit: needs an event name");
}

TEST_F(BridgeTest, ListenNeedsAnEventAndAHandlerId) {
    // No event, no handler, an empty event name, and a handler given as the string "1": a numeric
    // string is not converted to an id.
    for (auto const* args : {"{}", R"({"event":"patch"})", R"({"event":"","handler":1})",
                             R"({"event":"patch","handler":"1"})"}) {
        EXPECT_EQ(app_.call("main", "plugin:event|listen", args)->error(),
                  "listen: needs an event name and a handler id")
            << args;
    }
    EXPECT_EQ(app_.call("main", "plugin:event|unlisten", "{}")->error(),
              "unlisten: needs a listener id");
    // Arguments of the wrong shape get a different error, which starts with the full command name.
    EXPECT_EQ(app_.call("main", "plugin:event|listen", "[1]")->error(),
              "plugin:event|listen: the arguments are not an object");
}

TEST_F(BridgeTest, AskPutsTheQuestionAndAnswersTheChoice) {
    auto no = app_.call("main", "plugin:dialog|message",
                        R"({"message":"Delete?","title":"Zarvo Online","kind":"warning"})");
    // The fake says no until answer_questions(true) is called. The answers are the JSON texts
    // "false" and "true", not booleans.
    EXPECT_EQ(no->value(), "false");
    app_.answer_questions(true);
    EXPECT_EQ(app_.call("main", "plugin:dialog|message", R"({"message":"Again?"})")->value(),
              "true");
    auto questions = app_.questions();
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].message, "Delete?");
    EXPECT_EQ(questions[0].title, "Zarvo Online");
    EXPECT_EQ(questions[0].kind, DialogKind::Warning);
    // The second question named no kind, so it falls back to Info.
    EXPECT_EQ(questions[1].kind, DialogKind::Info);
}

TEST_F(BridgeTest, OpenPicksOneFolderOrNothing) {
    auto const args = R"({"directory":true,"multiple":false,"title":"Pick","defaultPath":"/srv"})";
    // With no folder set in the fake, the dialog counts as cancelled and the page gets null
    // instead of an error.
    EXPECT_EQ(app_.call("main", "plugin:dialog|open", args)->value(), "null");
    // The space and the quotes in the name check the escaping: the answer has to be valid JSON
    // that decodes to the same path.
    app_.answer_folder_dialogs(std::filesystem::path("/srv/games/zarvo \"x\""));
    EXPECT_EQ(json::parse(*app_.call("main", "plugin:dialog|open", args)->value()),
              json("/srv/games/zarvo \"x\""));
    ASSERT_EQ(app_.folder_dialogs().size(), 2u);
    EXPECT_EQ(app_.folder_dialogs()[0].title, "Pick");
    EXPECT_EQ(app_.folder_dialogs()[0].default_path, std::filesystem::path("/srv"));
    // A missing or false "directory", a multiple choice and a "directory" that isn't a boolean are
    // all refused; the string "yes" is not taken for true.
    for (auto const* refused : {R"({"directory":false})", R"({"directory":true,"multiple":true})",
                                R"({"directory":"yes"})"}) {
        EXPECT_EQ(app_.call("main", "plugin:dialog|open", refused)->error(),
                  "dialog: only one folder can be picked")
            << refused;
    }
}

TEST_F(BridgeTest, AFolderNameThatIsNotUtf8IsRefusedWithAClearText) {
    auto const args = R"({"directory":true,"multiple":false})";
    // File names on Linux are plain bytes, and 0xFF and 0xFE never occur in UTF-8, so this name
    // has no form as JSON text. The "z" after \xFE also ends the escape; a letter from a to f
    // would be read as part of it.
    app_.answer_folder_dialogs(std::filesystem::path("/srv/games/\xFF\xFEzarvo"));
    auto const outcome = app_.call("main", "plugin:dialog|open", args);
    ASSERT_FALSE(outcome->value().has_value());
    EXPECT_EQ(outcome->error(), std::string(folder_name_not_utf8_error));
}

TEST_F(BridgeTest, AppAndWindowQueriesAnswer) {
    // Answers are JSON texts, so strings arrive with their quotes.
    EXPECT_EQ(app_.call("main", "plugin:app|version")->value(), "\"0.2.0\"");
    EXPECT_EQ(app_.call("main", "plugin:app|name")->value(), "\"Zarvo Online\"");
    EXPECT_EQ(app_.call("main", "plugin:app|identifier")->value(), "\"test.zarvoonline.www\"");
    EXPECT_EQ(app_.call("main", "plugin:window|is_visible")->value(), "true");
    // Hiding the window through the backend changes the next answer, so visibility is read at the
    // time of the call.
    ASSERT_TRUE(app_.window("main")->hide());
    EXPECT_EQ(app_.call("main", "plugin:window|is_visible")->value(), "false");
}

TEST(ReplyTest, ADroppedReplyRejectsSoThePageNeverHangs) {
    FakeOptions options;
    // The reply is taken by value and destroyed when the handler returns without using it. That
    // destruction sends the rejection checked below.
    options.on_command = [](CommandCall, Reply) {};
    FakeApp app(options);
    ASSERT_TRUE(app.create_window(main_window()));
    EXPECT_EQ(app.call("main", "check")->error(), "shell: the command gave no answer");
}

TEST(ReplyTest, AReplyCanBeAnsweredLaterFromAnotherThreadOnlyOnce) {
    std::optional<Reply> kept;
    FakeOptions options;
    options.on_command = [&](CommandCall, Reply reply) { kept.emplace(std::move(reply)); };
    FakeApp app(options);
    ASSERT_TRUE(app.create_window(main_window()));
    auto outcome = app.call("main", "news");
    EXPECT_FALSE(outcome->answered());
    // The first answer wins: reject() after resolve() changes nothing. Joining here keeps the
    // reset below from racing with the thread.
    std::thread([&] {
        std::move(*kept).resolve("[1]");
        std::move(*kept).reject("second answer is ignored");
    }).join();
    // Destroys a reply that has already been answered, which must not send the "gave no answer"
    // rejection on top.
    kept.reset();
    outcome->wait();
    EXPECT_EQ(outcome->value(), "[1]");
    EXPECT_FALSE(outcome->error());
}

TEST(ReplyTest, AssigningOverAnUnansweredReplyRejectsIt) {
    // Declared before app because the handler stored there refers to it.
    std::vector<Reply> kept;
    FakeOptions options;
    options.on_command = [&](CommandCall, Reply reply) { kept.push_back(std::move(reply)); };
    FakeApp app(options);
    ASSERT_TRUE(app.create_window(main_window()));
    auto first = app.call("main", "one");
    auto second = app.call("main", "two");
    ASSERT_EQ(kept.size(), 2u);
    // Assignment destroys the unanswered reply to "one", so that call is rejected just as if its
    // reply had been dropped. The reply to "two" moves over still open and can be answered from
    // its new place.
    kept[0] = std::move(kept[1]);
    EXPECT_EQ(first->error(), "shell: the command gave no answer");
    EXPECT_FALSE(second->answered());
    std::move(kept[0]).resolve("2");
    EXPECT_EQ(second->value(), "2");
}

TEST(SchemeResponderTest, ADroppedResponderFailsTheRequest) {
    FakeOptions options;
    // Same rule as for replies: a responder destroyed unused ends the request as failed instead of
    // leaving it pending.
    options.on_scheme = [](SchemeRequest, SchemeResponder) {};
    FakeApp app(options);
    auto outcome = app.request({"game", "GET", "zarvo://www.zarvoonline.test/", {}, {}});
    EXPECT_TRUE(outcome->failed());
}

TEST(SchemeResponderTest, TheHandlerGetsTheWholeRequestAndMayAnswerFromAnyThread) {
    SchemeRequest seen;
    FakeOptions options;
    options.on_scheme = [&](SchemeRequest request, SchemeResponder responder) {
        // Stored before the answering thread starts, so the test may read it once wait() has seen
        // the response.
        seen = request;
        // The responder is moved into the thread, and the lambda is mutable so that it can be
        // moved out again to answer. The thread is detached, and wait() below is what the test
        // relies on for its end result.
        std::thread([responder = std::move(responder)]() mutable {
            std::move(responder).respond({206, {{"Content-Range", "bytes 0-1/4"}}, "ab"});
        }).detach();
    };
    FakeApp app(options);
    auto outcome = app.request({"game",
                                "POST",
                                "zarvo://www.zarvoonline.test/__test/report",
                                {{"Range", "bytes=0-1"}},
                                "body"});
    outcome->wait();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "body");
    EXPECT_EQ(seen.headers, (Headers{{"Range", "bytes=0-1"}}));
    ASSERT_TRUE(outcome->response());
    EXPECT_EQ(outcome->response()->status, 206);
    EXPECT_EQ(outcome->response()->body, "ab");
}

TEST(PageAddressTest, LocalPagesAreTheTablesPagesUnderOurOrigin) {
    auto const assets = builtin_assets();
    auto const first =
        assets.assets().empty() ? std::string("/index.html") : std::string(assets.assets()[0].path);
    bool const present = !assets.assets().empty();
    EXPECT_EQ(is_local_page("zarvo-app://localhost" + first, assets), present);
    // The query and fragment are left out when the path is looked up in the table.
    EXPECT_EQ(is_local_page("zarvo-app://localhost" + first + "?a=1#top", assets), present);
    EXPECT_FALSE(is_local_page("zarvo-app://localhost/missing.html", assets));
    // The host must match in full: "localhost.evil" merely begins with the right name. The lines
    // after it vary the host and the scheme in the same way.
    EXPECT_FALSE(is_local_page("zarvo-app://localhost.evil" + first, assets));
    EXPECT_FALSE(is_local_page("zarvo-app://other" + first, assets));
    EXPECT_FALSE(is_local_page("https://localhost" + first, assets));
    EXPECT_FALSE(is_local_page("", assets));
    // With or without a leading slash, the result has exactly one slash after the host.
    EXPECT_EQ(app_page_url("index.html"), "zarvo-app://localhost/index.html");
    EXPECT_EQ(app_page_url("/index.html"), "zarvo-app://localhost/index.html");
    // Gives the path alone, without the query. An address under another scheme has no such path,
    // even when its host is right.
    EXPECT_EQ(app_page_path("zarvo-app://localhost/launcher.css?v=1"), "/launcher.css");
    EXPECT_EQ(app_page_path("zarvo-app://localhost/"), "/");
    EXPECT_FALSE(app_page_path("zarvo://localhost/index.html"));
}

} // namespace
} // namespace zarvo::shell
