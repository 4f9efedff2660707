/*
 * Runs the launcher's start-up steps against a fake shell and then reads back which windows were
 * requested and which calls they received. The setup tests set variables and the settings file
 * first, because setup_app reads them while it runs, and look at the window, the install folder
 * record and the download rate afterwards. The record is written on another thread, so the test
 * that expects it from setup waits for the file. Further tests cover a second start of the program
 * and the built-in configuration, versions, permissions and game site settings.
 */
#include "app/app.hpp"

#include "app/context.hpp"
#include "app/settings.hpp"
#include "app_fixture.hpp"
#include "config/app_config.hpp"
#include "support/time_limit.hpp"

#include <gtest/gtest.h>
#include <zarvo/build_settings.hpp>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace zarvo {
namespace {

class SetupTest : public test::LauncherFixture {
protected:
    void SetUp() override {
        // A fixed folder gives the record tests a known text to compare with.
        environment_.set("ZO_INSTALL_DIR", "/games/zarvo");
        // The self-update would log from a thread of its own while these tests read stderr.
        environment_.set("ZO_NO_SELF_UPDATE", "1");
    }
};

TEST_F(SetupTest, TestModeParksTheWindowAndWritesTheStartLine) {
    // An empty value is enough: test mode depends on the variable being set, not on what it holds.
    environment_.set("ZO_TEST", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup_app(launcher, app).has_value());
    // The entire captured text is compared, so a single extra line on stderr fails the test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "launcher 0.2.0 start (pid " + std::to_string(::getpid()) + ")\n");
    auto const built = app.built();
    // Stops here if no window was built, since front() on an empty vector is undefined.
    ASSERT_EQ(built.size(), 1u);
    shell::WindowBuilder const& builder = built.front();
    EXPECT_EQ(builder.label, "main");
    // std::get throws if the content is of another kind, so this also checks that the window shows
    // one of the app's own pages.
    EXPECT_EQ(std::get<shell::AppPage>(builder.content).path, "index.html");
    EXPECT_EQ(builder.title, "Zarvo Online");
    EXPECT_EQ(builder.inner_size.width, 900);
    EXPECT_EQ(builder.inner_size.height, 560);
    EXPECT_EQ(builder.resizable, shell::Resizable::No);
    ASSERT_TRUE(builder.position.has_value());
    EXPECT_EQ(builder.position->x, -20000);
    EXPECT_EQ(builder.visibility, shell::Visibility::Hidden);
    EXPECT_EQ(builder.window_focus, shell::Focus::Leave);
    EXPECT_EQ(builder.webview_focus, shell::Focus::Leave);
    // The order is part of the check: the window is parked off screen before it is shown, so it
    // does not flash up on the desktop, and is parked once more afterwards.
    EXPECT_EQ(app.fake_window("main")->calls(),
              (std::vector<std::string>{"move -20000,-20000", "show", "move -20000,-20000"}));
}

TEST_F(SetupTest, OutsideTestModeTheWindowIsCentredAndFocused) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup_app(launcher, app).has_value());
    // The start line belongs to test mode; an ordinary start writes nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto const built = app.built();
    ASSERT_EQ(built.size(), 1u);
    shell::WindowBuilder const& builder = built.front();
    EXPECT_FALSE(builder.position.has_value());
    EXPECT_EQ(builder.visibility, shell::Visibility::Visible);
    EXPECT_EQ(builder.window_focus, shell::Focus::Take);
    // The builder already asks for a visible, focused window, so no later calls on it are needed.
    EXPECT_TRUE(app.fake_window("main")->calls().empty());
}

// The record is written on the run time's pool, off the main thread: wait for it.
std::string wait_for_file(std::filesystem::path const& path) {
    // The steady clock keeps the ten-second limit independent of changes to the system time. When
    // the limit passes, the loop ends and the caller's comparison decides the test.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return test::read_file(path);
}

TEST_F(SetupTest, RecordsTheInstallFolder) {
    ASSERT_TRUE(setup_app(launcher, app).has_value());
    EXPECT_EQ(wait_for_file(folder.path() / "config" / "install_dir.txt"),
              install_dir_txt_bytes("/games/zarvo"));
}

TEST_F(SetupTest, UnchangedInstallFolderIsNotWrittenAgain) {
    auto const path = folder.path() / "config" / "install_dir.txt";
    // Called directly, the write is done on return, so the file can be examined without waiting.
    write_install_dir_txt(app, "/games/zarvo");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write_install_dir_txt(app, "/games/zarvo");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Replacing the file with a new one would change its inode number; the same number shows that
    // the old file is still in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(SetupTest, LaterInstallFolderRecordWinsWhenWrittenFirst) {
    // The start-up record waits on the pool while a folder move records its new folder.
    auto const path = folder.path() / "config" / "install_dir.txt";
    // Prepares the record without writing it. Being prepared first makes it the older of the two,
    // although it is written last.
    auto const start_up = install_dir_record(app, "/games/zarvo");
    write_install_dir_txt(app, "/games/moved");
    // The older record must notice that a newer one has been written and leave the file alone.
    write_install_dir_record(start_up);
    EXPECT_EQ(test::read_file(path), install_dir_txt_bytes("/games/moved"));
}

TEST_F(SetupTest, WindowErrorFailsSetup) {
    // Must come before setup_app, which creates the window; the error text has to reach the caller
    // unchanged.
    app.set_create_error("shell: no page index.html");
    auto const result = setup_app(launcher, app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "shell: no page index.html");
}

struct RateCase {
    // Empty leaves the variable as the fixture has it, while a string, even an empty one, sets it.
    std::optional<std::string> environment;
    std::string settings;
    std::uint64_t expected;
};

// SetupTest already brings in the googletest base class, so only the parameter interface is added;
// TestWithParam would add that base a second time.
class SetupRateTest : public SetupTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SetupRateTest, SettingsRateAppliesOnlyWithoutTheVariable) {
    if (GetParam().environment) {
        environment_.set("ZO_HD_RATE", GetParam().environment->c_str());
    }
    // The settings file has to be in place before setup_app reads the rate from it.
    test::write_file(settings_file(), GetParam().settings);
    ASSERT_TRUE(setup_app(launcher, app).has_value());
    EXPECT_EQ(launcher.state->hd->rate.load(), GetParam().expected);
}

// Without the variable, 1.5 megabytes become 1,500,000, a negative rate becomes 0, a huge one is
// clamped, and a file with no rate leaves the default of 8,000,000. With the variable set, the
// file's 1.5 is ignored even if the variable's text is unreadable or empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupRateTest,
    ::testing::Values(RateCase{std::nullopt, R"({"hd_rate_mb":1.5})", 1'500'000},
                      RateCase{std::nullopt, R"({"hd_rate_mb":-1})", 0},
                      RateCase{std::nullopt, R"({"lang":"en"})", 8'000'000},
                      RateCase{std::nullopt, R"({"hd_rate_mb":1e300})",
                               std::numeric_limits<std::uint64_t>::max()},
                      // The variable was read by start-up; here it only shuts the settings out.
                      RateCase{"fast", R"({"hd_rate_mb":1.5})", 8'000'000},
                      RateCase{"", R"({"hd_rate_mb":1.5})", 8'000'000}));

class SecondInstanceTest : public test::LauncherFixture {};

TEST_F(SecondInstanceTest, TestModeOnlyLogs) {
    environment_.set("ZO_TEST", "1");
    auto main = app.add_window("main");
    ::testing::internal::CaptureStderr();
    on_second_instance(app, shell::SecondStart{{"zarvo-launcher"}, "/"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "single instance: a second start was handed to this one\n");
    // In test mode the window must stay where it was parked, so the second start may not show or
    // focus it.
    EXPECT_TRUE(main->calls().empty());
}

TEST_F(SecondInstanceTest, GameWindowComesToTheFrontAndMainStaysHidden) {
    auto main = app.add_window("main");
    auto game = app.add_window("game");
    on_second_instance(app, shell::SecondStart{});
    // With both windows open only the game window is touched. The calls are compared in order:
    // restored first, then shown, then focused.
    EXPECT_EQ(game->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
    EXPECT_TRUE(main->calls().empty());
}

TEST_F(SecondInstanceTest, MainComesToTheFrontWithoutAGameWindow) {
    auto main = app.add_window("main");
    on_second_instance(app, shell::SecondStart{});
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// A second start that arrives before any window exists (or after the last closed) changes
// nothing and says nothing: no window is made for it.
TEST_F(SecondInstanceTest, NoWindowIsNoFault) {
    ::testing::internal::CaptureStderr();
    // The time limit turns a hang, such as a wait for a window that does not come, into a failed
    // check after five seconds.
    EXPECT_TRUE(zarvo::testing::finishes_within(std::chrono::seconds(5), "a second start", [&] {
        on_second_instance(app, shell::SecondStart{{"zarvo-launcher"}, "/"});
    }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(app.windows().empty());
    // The list of windows shows what exists and this one what was requested; both must stay empty.
    EXPECT_TRUE(app.built().empty());
}

TEST(ConfigTest, BuiltInValues) {
    AppConfig const config = builtin_config();
    EXPECT_EQ(config.product_name, "Zarvo Online");
    EXPECT_EQ(config.version, "0.2.0");
    EXPECT_EQ(config.identifier, build_settings::app_id);
    EXPECT_EQ(config.frontend_dist, "../ui");
    auto const& updater = config.plugins.at("updater");
    EXPECT_EQ(updater.at("endpoints").size(), 1u);
    EXPECT_EQ(updater.at("pubkey"), build_settings::minisign_public_key);
    // Fixes the length of the key text as well, so a key cut short in the build settings is
    // noticed even though the comparison above would still match.
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
    EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
    // The key is absent by default; overriding the endpoint is what adds it, as a later test
    // shows.
    EXPECT_FALSE(updater.contains("dangerousInsecureTransportProtocol"));
}

TEST(ConfigTest, ReleaseAddressForThisPlatform) {
    std::string const endpoint =
        builtin_config().plugins.at("updater").at("endpoints").at(0).get<std::string>();
    // The configuration keeps the placeholders for target and architecture;
    // expand_updater_endpoint fills them in below.
    EXPECT_EQ(endpoint,
              std::string(build_settings::content_base) + "/launcher/{{target}}-{{arch}}.json");
    std::string const address = expand_updater_endpoint(endpoint);
    EXPECT_TRUE(address.starts_with("https://"));
    // The architecture comes from updater_arch(), so this check also works on other processors;
    // the exact name is fixed only for x86-64.
    EXPECT_TRUE(
        address.ends_with("/desktop/launcher/linux-" + std::string(updater_arch()) + ".json"))
        << address;
#if defined(__x86_64__)
    EXPECT_TRUE(address.ends_with("/desktop/launcher/linux-x86_64.json"));
#endif
}

TEST(ConfigTest, UpdateEndpointOverride) {
    AppConfig config = builtin_config();
    // Even an empty address is accepted. The override replaces the list of endpoints instead of
    // adding to it and sets the transport flag, while the public key stays the same.
    EXPECT_TRUE(override_update_endpoint(config, ""));
    auto const& updater = config.plugins.at("updater");
    EXPECT_EQ(updater.at("endpoints"), nlohmann::ordered_json::array({""}));
    EXPECT_EQ(updater.at("dangerousInsecureTransportProtocol"), true);
    EXPECT_EQ(updater.at("pubkey"), build_settings::minisign_public_key);

    AppConfig without = builtin_config();
    // With no updater section there is nothing to override, so the call returns false.
    without.plugins.erase("updater");
    EXPECT_FALSE(override_update_endpoint(without, "http://127.0.0.1:1/x.json"));
    // A section that is not an object is refused as well, and the last check makes sure it was
    // left as it was.
    without.plugins["updater"] = "not an object";
    EXPECT_FALSE(override_update_endpoint(without, "http://127.0.0.1:1/x.json"));
    EXPECT_EQ(without.plugins.at("updater"), "not an object");
}

TEST(ConfigTest, PackageIdentity) {
    auto const package = builtin_package();
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->name, "Zarvo Online");
    // The two empty strings are the pre-release and build parts, which this version does not have.
    EXPECT_EQ(package->version, (SemanticVersion{0, 2, 0, "", ""}));
    EXPECT_TRUE(package->authors.empty());
    EXPECT_EQ(package->description, "Zarvo Online launcher and patcher");
    EXPECT_EQ(package->package_name, "zarvo-launcher");
    EXPECT_EQ(site_origin(), "https://" + std::string(build_settings::site_host));
}

TEST(ConfigTest, SemanticVersions) {
    // The hyphen and the plus sign only separate the parts and are not kept: "rc.1" and "b7" are
    // stored without them.
    EXPECT_EQ(parse_semantic_version("1.20.3-rc.1+b7"), (SemanticVersion{1, 20, 3, "rc.1", "b7"}));
    // The rejected forms include too few or too many numbers, a leading zero, a sign in front, and
    // a hyphen or plus sign with nothing after it.
    for (char const* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "-1.2.3", "1..3"}) {
        auto const result = parse_semantic_version(bad);
        // Calling error() on a result that holds a value is undefined, so the loop must not go on
        // after a failure here.
        ASSERT_FALSE(result.has_value()) << bad;
        EXPECT_EQ(result.error(), "version " + std::string(bad) + ": not a semantic version");
    }
}

TEST(ContextTest, BuildsOnAThreadWithAnEightMebibyteStack) {
    // Stays 0 if the thread cannot read its own attributes, and the size check at the end then
    // fails.
    std::size_t seen_stack = 0;
    // The result has two layers: the inner one holds the context or the error text of the build,
    // and the outer one is present even when the build throws, as the next test shows.
    auto const built = run_on_thread_with_stack(context_stack_size, [&] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &seen_stack);
            // The attributes were filled in by pthread_getattr_np and must be released, but only
            // if that call succeeded.
            pthread_attr_destroy(&attributes);
        }
        return make_context(shell::AssetTable{});
    });
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(built->has_value());
    // At least, not exactly, because the system may give a thread more stack than was asked for.
    EXPECT_GE(seen_stack, context_stack_size);
    EXPECT_EQ((*built)->config.version, "0.2.0");
    EXPECT_EQ((*built)->package.package_name, "zarvo-launcher");
}

TEST(ContextTest, ThrowingBuildIsAFailureNotACrash) {
    // The lambda names its return type because its body only throws; deduction would otherwise
    // give void.
    auto const built = run_on_thread_with_stack(
        context_stack_size,
        []() -> std::expected<AppContext, std::string> { throw std::runtime_error("broken"); });
    ASSERT_TRUE(built.has_value());
    ASSERT_FALSE(built->has_value());
    EXPECT_EQ(built->error(), "broken");
}

TEST(ContextTest, PermissionsGrantMainOnly) {
    auto const context = generated_context(shell::AssetTable{});
    ASSERT_TRUE(context.has_value());
    auto const& permissions = context->permissions;
    EXPECT_TRUE(permissions.allows("plugin:event|listen", "main", shell::PageOrigin::Local));
    EXPECT_TRUE(permissions.allows("plugin:dialog|open", "main", shell::PageOrigin::Local));
    // Permission depends on the command, the window and the origin of the page. The three refusals
    // each change just one of these from an allowed call: save instead of open, the game window
    // instead of main, a remote page instead of a local one.
    EXPECT_FALSE(permissions.allows("plugin:dialog|save", "main", shell::PageOrigin::Local));
    EXPECT_FALSE(permissions.allows("plugin:event|listen", "game", shell::PageOrigin::Local));
    EXPECT_FALSE(permissions.allows("plugin:event|listen", "main", shell::PageOrigin::Remote));
}

} // namespace
} // namespace zarvo

namespace zarvo {
namespace {

TEST(GameSiteTest, TheStandInsOfATestCountOnlyInTestMode) {
    testing::ScopedEnvironment environment;
    environment.set("ZO_TEST_GATEWAY", "wss://127.0.0.1:4443");
    environment.set("ZO_TEST_GATEWAY_CA", "/tmp/gateway.pem");
    environment.set("ZO_TEST_TLS_PIN", "127.0.0.1=/tmp/other.pem");
    // Unset explicitly, so that a value inherited from the calling shell cannot switch test mode
    // on for the first half.
    environment.set("ZO_TEST", std::nullopt);
    // The variables are read at each call, so the same function is called again after ZO_TEST
    // changes.
    auto outside = game_site_settings();
    EXPECT_EQ(outside.host, std::string(build_settings::site_host));
    EXPECT_EQ(outside.gateway_upstream, "");
    EXPECT_EQ(outside.gateway_trust_anchor, "");
    EXPECT_TRUE(outside.pinned_certificates.empty());

    // As in the setup tests, an empty value turns test mode on.
    environment.set("ZO_TEST", "");
    auto inside = game_site_settings();
    EXPECT_EQ(inside.host, std::string(build_settings::site_host));
    EXPECT_EQ(inside.gateway_upstream, "wss://127.0.0.1:4443");
    EXPECT_EQ(inside.gateway_trust_anchor, "/tmp/gateway.pem");
    // The two checks below index the first entry, so the test must stop if there is none.
    ASSERT_EQ(inside.pinned_certificates.size(), 1u);
    // The variable's text is split at the equals sign into a host and the path of its certificate.
    EXPECT_EQ(inside.pinned_certificates[0].first, "127.0.0.1");
    EXPECT_EQ(inside.pinned_certificates[0].second, "/tmp/other.pem");

    // Text without an equals sign yields no entry and is not reported as an error.
    environment.set("ZO_TEST_TLS_PIN", "no equals sign");
    EXPECT_TRUE(game_site_settings().pinned_certificates.empty());
}

} // namespace
} // namespace zarvo
