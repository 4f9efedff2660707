/*
 * Sends page commands through dispatch_command on a launcher with a fake shell and compares the
 * exact text of the answers. A RecordingSink turns a reply into "resolve ..." or "reject ...", and
 * its wait() returns that text, so an answer given on another thread can be checked too. The later
 * tests call TaskRuntime, info_for and serialize_info directly, without the dispatcher.
 */
#include "app/commands.hpp"

#include "app/info.hpp"
#include "app/settings.hpp"
#include "app_fixture.hpp"
#include "shell/shell.hpp"
#include "support/recording_sink.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace zarvo {
namespace {

using zarvo::testing::RecordingSink;

class DispatchTest : public test::LauncherFixture {
protected:
    // The environment names the install folder here, but nothing creates it, so the tests start
    // with no install.
    void SetUp() override { environment_.set("ZO_INSTALL_DIR", (folder.path() / "game").string()); }

    // A fresh sink for each call keeps answers apart. The default window is "main", the label that
    // gets its commands served; tests pass another label to see the refusal.
    std::string call(std::string command, std::string args = "{}", std::string window = "main") {
        auto sink = std::make_shared<RecordingSink>();
        dispatch_command(launcher, shell::CommandCall{window, command, args}, shell::Reply(sink));
        return sink->wait();
    }

    // The prefix "resolve " is 8 characters long, and the rest is the JSON. ordered_json keeps the
    // keys as they stand in the text, where plain nlohmann::json would sort them and hide a wrong
    // order. EXPECT is used because a gtest ASSERT cannot stand in a function that returns a
    // value.
    nlohmann::ordered_json info_answer() {
        std::string const answer = call("info");
        EXPECT_TRUE(answer.starts_with("resolve ")) << answer;
        return nlohmann::ordered_json::parse(answer.substr(8));
    }
};

TEST_F(DispatchTest, InfoHasItsKeysInOrder) {
    nlohmann::ordered_json const info = info_answer();
    std::vector<std::string> keys;
    for (auto const& item : info.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"install_dir", "build", "seq", "launcher", "lang",
                                              "os", "autoplay", "free"}));
    EXPECT_EQ(info["install_dir"], (folder.path() / "game").string());
    // With nothing installed there is no manifest to read, which shows as an empty build and
    // sequence 0, not as null.
    EXPECT_EQ(info["build"], "");
    EXPECT_EQ(info["seq"], 0);
    EXPECT_EQ(info["launcher"], "0.2.0");
    EXPECT_TRUE(info["lang"].is_null());
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["autoplay"], false);
    // The folder does not exist yet: the free space is that of its nearest parent's volume.
    EXPECT_GT(info["free"].get<std::uint64_t>(), 0u);
}

TEST_F(DispatchTest, SetLangThenInfoReportsItUnchanged) {
    // The language is not checked against a list, and "" is a value of its own: it comes back as
    // "", while a language never set is null.
    for (std::string const lang : {"en", "xx-unknown", ""}) {
        EXPECT_EQ(call("set_lang", nlohmann::json{{"lang", lang}}.dump()), "resolve null");
        EXPECT_EQ(info_answer()["lang"], lang);
        EXPECT_EQ(load_settings(app).lang, lang);
    }
    EXPECT_EQ(test::read_file(settings_file()),
              "{\n  \"install_dir\": null,\n  \"lang\": \"\",\n  \"hd_rate_mb\": null\n}");
}

TEST_F(DispatchTest, SetLangKeepsTheOtherSettings) {
    // The write rebuilds the file from the known settings: the key "x" is lost and the rate 2
    // comes back as 2.0, while install_dir keeps its value.
    test::write_file(settings_file(), R"({"install_dir":"/elsewhere","hd_rate_mb":2,"x":1})");
    EXPECT_EQ(call("set_lang", R"({"lang":"tr"})"), "resolve null");
    EXPECT_EQ(
        test::read_file(settings_file()),
        "{\n  \"install_dir\": \"/elsewhere\",\n  \"lang\": \"tr\",\n  \"hd_rate_mb\": 2.0\n}");
}

TEST_F(DispatchTest, SetLangSucceedsWhenTheFileCannotBeWritten) {
    // A file where the configuration folder must be: the write fails, the command does not.
    test::write_file(folder.path() / "config", "not a folder");
    EXPECT_EQ(call("set_lang", R"({"lang":"en"})"), "resolve null");
}

TEST_F(DispatchTest, HdPauseStoresTheFlag) {
    EXPECT_EQ(call("hd_pause", R"({"paused":true})"), "resolve null");
    EXPECT_TRUE(launcher.state->hd->paused.load());
    EXPECT_EQ(call("hd_pause", R"({"paused":false})"), "resolve null");
    EXPECT_FALSE(launcher.state->hd->paused.load());
}

TEST_F(DispatchTest, TestLogWritesOnlyInTestMode) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call("test_log", R"({"msg":"hidden"})"), "resolve null");
    // Being set is enough for test mode, even with an empty value. ZO_AUTOPLAY differs: it needs a
    // non-empty one.
    environment_.set("ZO_TEST", "");
    EXPECT_EQ(call("test_log", R"({"msg":"shown \"as is\""})"), "resolve null");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ui: shown \"as is\"\n");
}

// Names are matched with their case, so "Info" is unknown. The empty name leaves two spaces in the
// text.
TEST_F(DispatchTest, UnknownNameIsRefusedByName) {
    EXPECT_EQ(call("nope"), "reject command nope not found");
    EXPECT_EQ(call("Info"), "reject command Info not found");
    EXPECT_EQ(call(""), "reject command  not found");
}

TEST_F(DispatchTest, OtherWindowsAreRefusedLikeUnknownNames) {
    // With test mode on, test_log would write to stderr if its body ran, so the empty capture
    // below proves that it did not.
    environment_.set("ZO_TEST", "");
    ::testing::internal::CaptureStderr();
    for (std::string const window : {"game", "", "Main", "main2"}) {
        for (Command const& command : command_table()) {
            // The arguments hold the keys of set_lang, hd_pause and test_log together, so for
            // these a refusal cannot come from a missing key.
            EXPECT_EQ(
                call(std::string(command.name), R"({"lang":"en","paused":true,"msg":"x"})", window),
                "reject command " + std::string(command.name) + " not found");
        }
        for (std::string const name : {"uninstall_data", "set_install_dir", "play", "nope"}) {
            EXPECT_EQ(call(name, R"({"all":true,"dir":"/tmp"})", window),
                      "reject command " + name + " not found");
        }
    }
    // No body ran: nothing logged, nothing stored, nothing paused.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_FALSE(launcher.state->hd->paused.load());
}

struct BadArgumentCase {
    char const* command;
    char const* args;
    char const* rejection;
};

class DispatchArgumentTest : public DispatchTest,
                             public ::testing::WithParamInterface<BadArgumentCase> {};

TEST_P(DispatchArgumentTest, RejectsBeforeTheBodyRuns) {
    environment_.set("ZO_TEST", "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(GetParam().command, GetParam().args),
              std::string("reject ") + GetParam().rejection);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_FALSE(launcher.state->hd->paused.load());
}

// The cases cover a missing key, a value of the wrong type and arguments that are no JSON object.
// Nothing is converted: 1 is not taken for true, nor "yes". When the arguments are not an object,
// the text still names the key that the command wanted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchArgumentTest,
    ::testing::Values(
        BadArgumentCase{"set_lang", "{}",
                        "invalid args `lang` for command `set_lang`: missing required key lang"},
        BadArgumentCase{"set_lang", R"({"lang":5})",
                        "invalid args `lang` for command `set_lang`: invalid type: number `5`, "
                        "expected a string"},
        BadArgumentCase{"set_lang", R"({"lang":null})",
                        "invalid args `lang` for command `set_lang`: invalid type: null, expected "
                        "a string"},
        BadArgumentCase{"hd_pause", R"({"paused":"yes"})",
                        "invalid args `paused` for command `hd_pause`: invalid type: string "
                        "\"yes\", expected a boolean"},
        BadArgumentCase{"hd_pause", R"({"paused":1})",
                        "invalid args `paused` for command `hd_pause`: invalid type: number `1`, "
                        "expected a boolean"},
        BadArgumentCase{"hd_pause", "[true]",
                        "invalid args `paused` for command `hd_pause`: command arguments must be "
                        "an object"},
        BadArgumentCase{"test_log", "not json",
                        "invalid args `msg` for command `test_log`: command arguments must be an "
                        "object"},
        BadArgumentCase{"test_log", R"({"message":"x"})",
                        "invalid args `msg` for command `test_log`: missing required key msg"}));

TEST(TaskRuntimeTest, BlockingBodyAnswersOnThePool) {
    TaskRuntime runtime(2);
    auto sink = std::make_shared<RecordingSink>();
    // The callback copies the pointer, not the Reply. It may still move from the Reply inside a
    // lambda that is not mutable, because constness of the pointer does not reach the object
    // behind it.
    auto reply = std::make_shared<shell::Reply>(sink);
    runtime.spawn_blocking([]() -> std::expected<std::string, std::string> { return "42"; },
                           [reply](std::expected<std::string, std::string> result) {
                               std::move(*reply).resolve(result.value_or("failed"));
                           });
    EXPECT_EQ(sink->wait(), "resolve 42");
}

TEST(TaskRuntimeTest, ThrowingBodyGivesTheFailureText) {
    TaskRuntime runtime(1);
    auto sink = std::make_shared<RecordingSink>();
    auto reply = std::make_shared<shell::Reply>(sink);
    // An exception must not escape on a pool thread; it arrives in the callback as an error, "task
    // failed: " followed by its what() text.
    runtime.spawn_blocking(
        []() -> std::expected<std::string, std::string> { throw std::runtime_error("boom"); },
        [reply](std::expected<std::string, std::string> result) {
            std::move(*reply).reject(result ? "no failure" : result.error());
        });
    EXPECT_EQ(sink->wait(), "reject task failed: boom");
}

TEST(TaskRuntimeTest, BlockedTasksDoNotHoldUpOthers) {
    TaskRuntime runtime(8);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int finished = 0;
    for (int index = 0; index < 4; ++index) {
        // These tasks capture the locals of the test by reference, so the test may not end before
        // they are done with them. Waiting releases the mutex, which lets the four of them block
        // at the same time.
        runtime.spawn([&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return release; });
            ++finished;
            changed.notify_all();
        });
    }
    // Four tasks wait for the release; a fifth still runs on a thread of its own.
    auto sink = std::make_shared<RecordingSink>();
    auto reply = std::make_shared<shell::Reply>(sink);
    runtime.spawn([reply] { std::move(*reply).resolve("free"); });
    EXPECT_EQ(sink->wait(), "resolve free");
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    // Waits until the four tasks have counted themselves, as the mutex and the counter must
    // outlive them. Five tasks were started in total, within the limit of 8 threads.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == 4; });
    EXPECT_LE(runtime.thread_count(), 8u);
}

class InfoTest : public test::LauncherFixture {};

TEST_F(InfoTest, AutoplayNeedsANonEmptyValue) {
    EXPECT_FALSE(info_for(folder.path(), std::nullopt).autoplay);
    environment_.set("ZO_AUTOPLAY", "");
    EXPECT_FALSE(info_for(folder.path(), std::nullopt).autoplay);
    environment_.set("ZO_AUTOPLAY", "1");
    EXPECT_TRUE(info_for(folder.path(), std::nullopt).autoplay);
}

TEST_F(InfoTest, SavedManifestThatFailsItsCheckGivesNoBuild) {
    // The length is given because the text holds zero bytes: built from the bare literal, the
    // string would end after its fifth byte instead of having 13.
    test::write_file(folder.path() / "state" / "current.bin",
                     std::string("ZOM2\x03\0\0\0sig{}", 13));
    Info const result = info_for(folder.path(), "tr");
    EXPECT_EQ(result.build, "");
    EXPECT_EQ(result.seq, 0u);
    EXPECT_EQ(result.lang, "tr");
}

TEST(InfoSerializeTest, ExactText) {
    Info const info{"/g/\"x\"", "b1", 7, "0.2.0", std::nullopt, "linux", true, 123};
    EXPECT_EQ(serialize_info(info),
              R"({"install_dir":"/g/\"x\"","build":"b1","seq":7,"launcher":"0.2.0","lang":null,)"
              R"("os":"linux","autoplay":true,"free":123})");
    Info with_lang = info;
    with_lang.lang = "en";
    // The largest 64-bit unsigned value. Sent through a double it would become
    // 18446744073709551616, so the exact digits prove that it stays an integer.
    with_lang.seq = 18446744073709551615u;
    EXPECT_NE(serialize_info(with_lang).find(R"("seq":18446744073709551615,)"), std::string::npos);
    EXPECT_NE(serialize_info(with_lang).find(R"("lang":"en")"), std::string::npos);
}

} // namespace
} // namespace zarvo
