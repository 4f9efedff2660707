/*
 * Runs real checks in-process and reads their effects back from the events the fake shell
 * recorded, from standard error, from the state shared by launcher and background download, and
 * from the requests the loopback host counted. check() only answers whether a check began; the
 * work goes on in a detached thread, so a test waits for the final "patch" event before it judges
 * the outcome. Tests that capture standard error open the capture before check() and close it
 * after that event, so the worker's lines land inside it. The last tests cover the choice of the
 * content base and the same commands called through the dispatcher.
 */
#include "check_fixture.hpp"

#include "app/commands.hpp"
#include "store/state_files.hpp"
#include "support/other_launcher.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_environment.hpp"

#include <zarvo/build_settings.hpp>

#include <gmock/gmock.h>

namespace zarvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the expected download size from the built release, so that no test has to hard-code it. An
// unknown name gives 0, which then fails the comparison with a real download.
std::uint64_t pack_size(testing::Release const& release, std::string const& name) {
    for (auto const& pack : release.packs) {
        if (pack.name == name) {
            return pack.size;
        }
    }
    return 0;
}

TEST_F(CheckTest, FirstCheckOfAnEmptyFolderReachesReadyAndStartsTheBackgroundDownload) {
    serve_from_host();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(check(launcher_, Repair::No));
    auto const final_event = wait_for_final_event();
    // The group's log line and groups.json come from the background thread, after the ready event,
    // so the capture stays open until that thread ends. This relies on running being set before
    // the ready event goes out; otherwise the wait could end before the download began.
    ASSERT_TRUE(wait_until([&] { return !hd_->running.load(); }));
    std::string const log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(final_event["phase"], "ready");
    EXPECT_EQ(final_event["build"], "b7");
    EXPECT_EQ(final_event["seq"], 7);
    // The progress counters are zero in the final event; the totals of the run travel as JSON text
    // inside msg.
    EXPECT_EQ(final_event["done"], 0);
    EXPECT_EQ(final_event["total"], 0);
    EXPECT_EQ(final_event["files"], 0);
    auto const summary = nlohmann::ordered_json::parse(final_event["msg"].get<std::string>());
    std::vector<std::string> keys;
    for (auto const& item : summary.items()) {
        keys.push_back(item.key());
    }
    // ordered_json keeps the order of the text, so this fixes the order of the keys too, not just
    // their presence.
    EXPECT_THAT(keys, ElementsAre("downloaded", "repaired", "offline", "ms", "files"));
    EXPECT_EQ(summary["downloaded"], pack_size(release_, "base"));
    EXPECT_EQ(summary["repaired"], 0);
    EXPECT_EQ(summary["offline"], false);
    // All three files of the release count here, the high-detail tile included, although
    // "downloaded" covers the base pack alone.
    EXPECT_EQ(summary["files"], 3);
    EXPECT_EQ(final_event["msg"].get<std::string>().find(' '), std::string::npos);

    // distinct_phases folds equal neighbours, so the number of progress events does not matter:
    // query, download, download, ready gives the three phases expected here.
    EXPECT_THAT(distinct_phases(), ElementsAre("query", "download", "ready"));
    EXPECT_THAT(log, HasSubstr("patch: ready build b7 seq 7 " +
                               final_event["msg"].get<std::string>() + "\n"));
    EXPECT_THAT(log, HasSubstr("hd: group maps complete\n"));

    EXPECT_FALSE(launcher_.state->busy.load());
    EXPECT_FALSE(hd_->checking.load());
    auto const store = launcher_.state->store_copy();
    ASSERT_NE(store, nullptr);
    auto const job = hd_->job_copy();
    ASSERT_TRUE(job.has_value());
    // Compares pointers: the background job must work on the very store the launcher published, so
    // that the group it fetches shows up there, as the group_present test below expects.
    EXPECT_EQ(job->store, store);
    EXPECT_EQ(job->base, host_->base_url());
    // The background download fetched the high-detail pack into the published store.
    EXPECT_TRUE(group_present(*store, 0));
    EXPECT_EQ(testing::read_file(install() / "state" / "groups.json"), R"(["maps"])");
    EXPECT_EQ(payloads("hd").back()["finished"], true);
}

// The busy flag is set by hand and no worker exists, so whatever changes after the call was
// changed by the refused check itself. The flag must still be set afterwards, because it belongs
// to the check that is taken to be running.
TEST_F(CheckTest, CheckWhileBusyAnswersFalseAndChangesNothing) {
    serve_from_host();
    launcher_.state->busy.exchange(true);
    auto const store = std::make_shared<Store>(install(), FileIndex{});
    launcher_.state->replace_store(store);
    EXPECT_FALSE(check(launcher_, Repair::No));
    EXPECT_EQ(launcher_.state->store_copy(), store);
    EXPECT_FALSE(hd_->checking.load());
    EXPECT_TRUE(launcher_.state->busy.load());
    EXPECT_TRUE(app_->emitted().empty());
    EXPECT_EQ(host_->request_count(), 0u);
}

TEST_F(CheckTest, SecondCheckWhileOneRunsAnswersFalse) {
    serve_from_host();
    // The first request for latest.json hangs for 300 ms, which keeps the first check under way
    // while the lines below look at the state in the middle of it and call check() again.
    host_->set_fault("latest.json",
                     testing::Fault{.stall = std::chrono::milliseconds(300), .times = 1});
    ASSERT_TRUE(check(launcher_, Repair::No));
    // A check runs: the store is gone, the background download idles.
    EXPECT_EQ(launcher_.state->store_copy(), nullptr);
    EXPECT_TRUE(hd_->checking.load());
    EXPECT_FALSE(check(launcher_, Repair::Yes));
    EXPECT_EQ(wait_for_final_event()["phase"], "ready");
    std::size_t finals = 0;
    for (auto const& payload : payloads("patch")) {
        finals += payload["phase"] == "ready" || payload["phase"] == "error";
    }
    EXPECT_EQ(finals, 1u);
    EXPECT_EQ(host_->request_count("latest.json"), 1u);
}

TEST_F(CheckTest, AnotherLauncherOnTheFolderMakesTheCheckAnswerFalse) {
    serve_from_host();
    testing::OtherLauncher other;
    ASSERT_TRUE(other.take(install()));
    EXPECT_FALSE(check(launcher_, Repair::No));
    // A refused check must leave busy clear, or the later check() in this test would answer false
    // even with the folder free again.
    EXPECT_FALSE(launcher_.state->busy.load());
    EXPECT_FALSE(hd_->checking.load());
    EXPECT_TRUE(app_->emitted().empty());
    EXPECT_EQ(host_->request_count(), 0u);
    other.let_go();
    ASSERT_TRUE(check(launcher_, Repair::No));
    EXPECT_EQ(wait_for_final_event()["phase"], "ready");
}

TEST_F(CheckTest, TheCheckHoldsTheFolderUntilItEnds) {
    serve_from_host();
    host_->set_fault("latest.json",
                     testing::Fault{.stall = std::chrono::milliseconds(300), .times = 1});
    ASSERT_TRUE(check(launcher_, Repair::No));
    testing::OtherLauncher other;
    EXPECT_FALSE(other.take(install()));
    EXPECT_EQ(wait_for_final_event()["phase"], "ready");
    // Nothing waits between the final event and this call, so the worker has to let go of the
    // folder before it sends that event.
    EXPECT_TRUE(other.take(install()));
}

TEST_F(CheckTest, UnreachableHostWithASavedManifestEndsReadyOfflineWithoutABackgroundJob) {
    testing::install_release(release_, install());
    // Leaves the background download something to fetch, so that the missing job below comes from
    // being offline and not from a complete install.
    std::filesystem::remove(install() / "packs" / "hd1.zop");
    testing::ClosedPort closed;
    environment_.set("ZO_PATCH_BASE", closed.origin());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(check(launcher_, Repair::No));
    auto const final_event = wait_for_final_event();
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(final_event["phase"], "ready");
    auto const summary = nlohmann::ordered_json::parse(final_event["msg"].get<std::string>());
    EXPECT_EQ(summary["offline"], true);
    EXPECT_EQ(summary["downloaded"], 0);
    EXPECT_NE(launcher_.state->store_copy(), nullptr);
    EXPECT_FALSE(hd_->job_copy().has_value());
    EXPECT_FALSE(hd_->running.load());
    EXPECT_THAT(log, HasSubstr("version server: offline: "));
}

TEST_F(CheckTest, FailedRunSendsErrorWithoutBuildAndLeavesTheStoreAbsent) {
    testing::install_release(release_, install());
    testing::ClosedPort closed;
    environment_.set("ZO_PATCH_BASE", closed.origin());
    ::testing::internal::CaptureStderr();
    // A repair never runs offline, even with a saved manifest.
    ASSERT_TRUE(check(launcher_, Repair::Yes));
    auto const final_event = wait_for_final_event();
    // The capture ends right after the event, so the worker must write its log line before it
    // sends the final event.
    std::string const log = ::testing::internal::GetCapturedStderr();
    std::string const text =
        "offline: files are missing or damaged and the patch server is unreachable";
    // Compares the whole payload as text, which fixes the key order, the speed written as 0.0, and
    // the empty build and zero seq of a failed run.
    EXPECT_EQ(final_event.dump(), R"({"phase":"error","done":0,"total":0,"speed":0.0,"build":"",)"
                                  R"("seq":0,"files":0,"msg":")" +
                                      text + R"("})");
    EXPECT_THAT(log, HasSubstr("patch: error " + text + "\n"));
    EXPECT_EQ(launcher_.state->store_copy(), nullptr);
    EXPECT_FALSE(launcher_.state->busy.load());
    EXPECT_FALSE(hd_->checking.load());
    EXPECT_FALSE(hd_->job_copy().has_value());
}

TEST_F(CheckTest, TestRepairSwitchTurnsACheckIntoARepair) {
    testing::install_release(release_, install());
    testing::ClosedPort closed;
    environment_.set("ZO_PATCH_BASE", closed.origin());
    // Both variables are set but empty: their presence is what counts, not their value.
    environment_.set("ZO_TEST", "");
    environment_.set("ZO_REPAIR", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(check(launcher_, Repair::No));
    auto const final_event = wait_for_final_event();
    ::testing::internal::GetCapturedStderr();
    // The install is complete and has a saved manifest, so a plain check would end ready offline.
    // The error shows that the run was a repair although Repair::No was passed.
    EXPECT_EQ(final_event["phase"], "error");
    EXPECT_THAT(final_event["msg"].get<std::string>(), StartsWith("offline: files are missing"));
}

// The fixture has cleared ZO_TEST, so ZO_REPAIR alone must have no effect: the check stays a plain
// one and ends ready from the saved manifest, where a repair would end in an error.
TEST_F(CheckTest, RepairSwitchNeedsTestMode) {
    testing::install_release(release_, install());
    testing::ClosedPort closed;
    environment_.set("ZO_PATCH_BASE", closed.origin());
    environment_.set("ZO_REPAIR", "1");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(check(launcher_, Repair::No));
    auto const final_event = wait_for_final_event();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(final_event["phase"], "ready");
}

TEST_F(CheckTest, NoSavedManifestAndNoHostGivesTheOfflineVersionServerText) {
    testing::ClosedPort closed;
    environment_.set("ZO_PATCH_BASE", closed.origin());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(check(launcher_, Repair::No));
    auto const final_event = wait_for_final_event();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(final_event["phase"], "error");
    EXPECT_THAT(final_event["msg"].get<std::string>(),
                StartsWith("offline: version server: latest.json: "));
    // Without a manifest there is nothing to compare files against, so the run ends before any
    // download phase.
    EXPECT_THAT(distinct_phases(), ElementsAre("query", "error"));
}

TEST_F(CheckTest, TwoOnlineChecksWhileTheBackgroundThreadRunsStartNoSecondThread) {
    serve_from_host();
    hd_->paused.exchange(true); // the background thread idles and keeps running
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(check(launcher_, Repair::No));
    ASSERT_EQ(wait_for_final_event()["phase"], "ready");
    EXPECT_TRUE(hd_->running.load());
    auto const first_store = launcher_.state->store_copy();

    // Called straight after the first final event, so busy must already be clear when that event
    // is sent.
    ASSERT_TRUE(check(launcher_, Repair::No));
    ASSERT_TRUE(wait_until([&] {
        // Recorded events are kept, so wait_for_final_event would return at once with the first
        // check's ready. Counting to two waits for the second one.
        std::size_t readies = 0;
        for (auto const& payload : payloads("patch")) {
            readies += payload["phase"] == "ready";
        }
        return readies == 2;
    }));
    auto const second_store = launcher_.state->store_copy();
    // first_store still holds the old store, so its address cannot be reused and different
    // pointers do mean different stores.
    EXPECT_NE(second_store, first_store);
    // The running thread gets the new store through the replaced job, not through a thread of its
    // own.
    EXPECT_EQ(hd_->job_copy()->store, second_store);
    EXPECT_TRUE(hd_->running.load());

    hd_->paused.exchange(false);
    ASSERT_TRUE(wait_until([&] { return !hd_->running.load(); }));
    ::testing::internal::GetCapturedStderr();
    // One thread, so one end-of-work event, and the pack was fetched once, for the newer store.
    std::size_t finished_events = 0;
    for (auto const& payload : payloads("hd")) {
        finished_events += payload["group"] == "" && payload["finished"] == true;
    }
    EXPECT_EQ(finished_events, 1u);
    EXPECT_EQ(host_->request_count("packs/hd1.zop"), 1u);
    EXPECT_TRUE(group_present(*second_store, 0));
}

TEST(ContentBaseTest, EnvironmentValueOrTheBuiltInBase) {
    testing::ScopedEnvironment base("ZO_PATCH_BASE", std::nullopt);
    EXPECT_EQ(content_base(), build_settings::content_base);
    // Set but empty differs from unset: the empty value is used as it is, and the trailing slashes
    // in the next case are kept as well.
    base.set("ZO_PATCH_BASE", "");
    EXPECT_EQ(content_base(), "");
    base.set("ZO_PATCH_BASE", "http://127.0.0.1:1/desktop//");
    EXPECT_EQ(content_base(), "http://127.0.0.1:1/desktop//");
    // The byte 0xFF never occurs in UTF-8, so this value is not valid text and the built-in base
    // is used instead.
    base.set("ZO_PATCH_BASE", "http://\xFF");
    EXPECT_EQ(content_base(), build_settings::content_base);
}

TEST(ContentBaseTest, BuiltInBaseIsASecureDesktopAddress) {
    EXPECT_TRUE(build_settings::content_base.starts_with("https://"));
    EXPECT_TRUE(build_settings::content_base.ends_with("/desktop"));
    EXPECT_EQ(build_settings::content_base.size(), 32u);
}

using zarvo::testing::RecordingSink;

// The page reaches both commands through the dispatcher.
class CheckCommandTest : public CheckTest {
protected:
    // Returns the answer as text, "resolve <json>" or "reject <message>". The sink is shared with
    // the reply, so it can be waited on here after dispatch_command has returned; a command that
    // never answers would not get past wait().
    std::string call(std::string command, std::string args) {
        auto sink = std::make_shared<RecordingSink>();
        dispatch_command(launcher_, shell::CommandCall{"main", command, args}, shell::Reply(sink));
        return sink->wait();
    }
};

TEST_F(CheckCommandTest, CheckNeedsABooleanRepair) {
    EXPECT_EQ(call("check", "{}"),
              "reject invalid args `repair` for command `check`: missing required key repair");
    // A string is not converted to a boolean. The arguments are rejected before the check begins,
    // which is why busy is still clear below.
    EXPECT_THAT(call("check", R"({"repair":"no"})"), StartsWith("reject invalid args `repair`"));
    EXPECT_FALSE(launcher_.state->busy.load());
}

TEST_F(CheckCommandTest, CheckStartsOnceThenAnswersFalse) {
    serve_from_host();
    host_->set_fault("latest.json",
                     testing::Fault{.stall = std::chrono::milliseconds(300), .times = 1});
    EXPECT_EQ(call("check", R"({"repair":false})"), "resolve true");
    EXPECT_EQ(call("check", R"({"repair":false})"), "resolve false");
    // The worker is detached and uses the fixture's launcher, while the fixture's destructor waits
    // only for the background download. Waiting here lets the check finish first.
    EXPECT_EQ(wait_for_final_event()["phase"], "ready");
}

TEST_F(CheckCommandTest, NewsAnswersWithNullsWhenTheSiteIsDown) {
    testing::ClosedPort closed;
    environment_.set("ZO_SITE", closed.origin());
    // The command still resolves when both requests fail; each part becomes null instead of
    // turning the whole answer into a rejection.
    EXPECT_EQ(call("news", "{}"), R"(resolve {"news":null,"status":null})");
}

} // namespace
} // namespace zarvo::test
