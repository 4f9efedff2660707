// The kill campaign: a patch run in a child process is killed (SIGKILL) at random instants of a
// first install, an update, a repair and the background download; after each kill a normal run
// must end "ready" with every pack's digest and the file index right and nothing left over. The
// instants are drawn from a printed seed; ZARVO_KILL_INSTANTS sets how many (default 32, spread
// over the four scenarios). Every instant is a real kill: the window they are drawn from is the
// shortest run seen so far, so runs that get faster (a machine whose load drops, a warm page
// cache) shrink it instead of using up the attempts.

#include "campaigns/campaign_support.hpp"

#include "hd/hd_download.hpp"
#include "patcher/patch_run.hpp"
#include "store/state_files.hpp"
#include "store/store.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

extern char** environ;

namespace zarvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

enum class Scenario { FirstInstall, Update, Repair, Background };

// Starts the child on `root`; its output goes to `log`.
pid_t start_child(Scenario scenario, std::filesystem::path const& root, std::string const& base,
                  std::filesystem::path const& log) {
    std::vector<std::string> arguments = {ZARVO_CAMPAIGN_CHILD,
                                          scenario == Scenario::Background ? "hd" : "patch",
                                          root.string(), base};
    if (scenario == Scenario::Repair) {
        arguments.emplace_back("repair");
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int const failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start the child program");
    }
    return pid;
}

// Waits for the child; true when a signal ended it.
bool wait_child(pid_t pid, int* exit_code = nullptr) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exit_code != nullptr) {
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return WIFSIGNALED(status);
}

// Waits until the child ends or `instant` has passed since `began`, whichever comes first; true
// when the child is still running at the instant. Watching the child's process descriptor lets a
// run that ends early tell exactly when it ended.
bool running_at(pid_t pid, Clock::time_point began, std::chrono::microseconds instant) {
    // The system call itself: this glibc's <sys/pidfd.h> does not declare it for C++.
    int const descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) {
        throw std::runtime_error("cannot watch the child program");
    }
    pollfd watch{descriptor, POLLIN, 0};
    int ready = 0;
    do {
        auto const left = std::max(Clock::duration::zero(), began + instant - Clock::now());
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec const timeout{
            seconds.count(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count()};
        ready = ::ppoll(&watch, 1, &timeout, nullptr);
    } while (ready < 0 && errno == EINTR);
    ::close(descriptor);
    return ready == 0;
}

class KillCampaignTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clear_proxy_environment();
        suite_environment_ = std::make_unique<ScopedEnvironment>();
        suite_environment_->set("ZO_CONTENT_DIR", std::nullopt);
        suite_environment_->set("APPIMAGE", std::nullopt);
        suite_environment_->set("ZO_TEST", std::nullopt);
    }

    static void TearDownTestSuite() { suite_environment_.reset(); }

    void SetUp() override {
        seed_ = campaign_seed("kill campaign");
        random_.seed(seed_);
        release_one_ = campaign_builder(1).build(folder_.path() / "host1");
        release_two_ = campaign_builder(2).build(folder_.path() / "host2");
        host_one_ = std::make_unique<TestHost>(folder_.path() / "host1", "/desktop");
        host_two_ = std::make_unique<TestHost>(folder_.path() / "host2", "/desktop");
        host_one_->start();
        host_two_->start();
        // Slow enough that a run lasts a few hundred milliseconds, for instants to land in.
        host_one_->set_bandwidth(6'000'000);
        host_two_->set_bandwidth(6'000'000);
        net::HttpClientSettings settings;
        settings.stall_timeout = std::chrono::seconds(5);
        client_.emplace(net::HttpClient::create(settings).value());
        instants_ = std::max(1, count_setting("ZARVO_KILL_INSTANTS", 32) / 4);
    }

    std::expected<PatchOutcome, std::string> run(std::filesystem::path const& root,
                                                 TestHost const& host, Repair repair = Repair::No) {
        PatchContext context{app_, root, host.base_url(), *client_, [](std::chrono::seconds) {}};
        auto outcome = run_patch(context, repair);
        if (!outcome) {
            return std::unexpected(std::move(outcome.error()).text());
        }
        return std::move(*outcome);
    }

    // The whole background download on `root`, in this process, with no rate limit.
    void run_background(std::filesystem::path const& root, TestHost const& host, FileIndex index) {
        auto hd = std::make_shared<HdState>(0);
        hd->publish_job(HdJob{open_store(root, std::move(index)), host.base_url()});
        hd->running.exchange(true);
        hd_download_loop(HdContext{app_, *client_, hd});
    }

    // The folder that a scenario starts from, made once.
    std::filesystem::path start_folder(Scenario scenario) {
        auto const start = folder_.path() / "start";
        std::filesystem::remove_all(start);
        std::filesystem::create_directories(start);
        if (scenario == Scenario::FirstInstall) {
            return start;
        }
        auto& host = scenario == Scenario::Update ? *host_one_ : *host_two_;
        EXPECT_TRUE(run(start, host).has_value());
        if (scenario == Scenario::Repair) {
            // Damage two packs in place: one in its first bytes, one in its last.
            for (auto const& [name, at_end] :
                 {std::pair{"alpha", false}, std::pair{"delta", true}}) {
                std::fstream file(pack_path(start, name),
                                  std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(at_end ? -100 : 10, at_end ? std::ios::end : std::ios::beg);
                file.write("damaged bytes", 13);
            }
        }
        return start;
    }

    // Kills the child at `instants_` random moments of the scenario, each followed by a normal
    // run that must end ready and leave the folder right.
    void campaign(Scenario scenario) {
        auto const start = start_folder(scenario);
        auto const root = folder_.path() / "install";
        auto const log = folder_.path() / "child.log";
        std::string const base = host_two_->base_url();

        // One run without a kill gives the first window that the instants fall within.
        copy_tree(start, root);
        auto const began = Clock::now();
        pid_t const timed = start_child(scenario, root, base, log);
        int exit_code = -1;
        ASSERT_FALSE(wait_child(timed, &exit_code));
        auto shortest = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
        ASSERT_EQ(exit_code, 0) << read_file(log);
        std::cout << "a whole run takes " << shortest.count() / 1000 << " ms" << std::endl;

        int kills = 0;
        for (int attempt = 0; kills < instants_ && attempt < 3 * instants_; ++attempt) {
            copy_tree(start, root);
            auto const instant = std::chrono::microseconds(
                std::uniform_int_distribution<long>(0, shortest.count() * 9 / 10)(random_));
            auto const started = Clock::now();
            pid_t const child = start_child(scenario, root, base, log);
            if (running_at(child, started, instant)) {
                ::kill(child, SIGKILL);
            }
            if (!wait_child(child, &exit_code)) {
                // It ended before the instant, so not a kill; a run this short narrows the window.
                ASSERT_EQ(exit_code, 0) << read_file(log);
                shortest = std::min(shortest, std::chrono::duration_cast<std::chrono::microseconds>(
                                                  Clock::now() - started));
                std::cout << "a run ended before its instant; runs take " << shortest.count() / 1000
                          << " ms now" << std::endl;
                continue;
            }
            ++kills;
            SCOPED_TRACE("killed after " + std::to_string(instant.count()) + " us");
            auto outcome = run(root, *host_two_);
            ASSERT_TRUE(outcome.has_value()) << outcome.error();
            Background background = Background::Absent;
            if (scenario == Scenario::Background) {
                run_background(root, *host_two_, outcome->index);
                background = Background::Complete;
            }
            ASSERT_EQ(check_install(root, release_two_, outcome->index, background), "");
            auto const again = run(root, *host_two_);
            ASSERT_TRUE(again.has_value()) << again.error();
            EXPECT_EQ(again->downloaded, 0u) << "a second run found more to fetch";
        }
        std::cout << kills << " kills" << std::endl;
        EXPECT_EQ(kills, instants_);
    }

    TempFolder folder_;
    std::uint64_t seed_ = 0;
    std::mt19937_64 random_;
    Release release_one_;
    Release release_two_;
    std::unique_ptr<TestHost> host_one_;
    std::unique_ptr<TestHost> host_two_;
    std::optional<net::HttpClient> client_;
    RecordingApp app_;
    int instants_ = 8;

    // The variables the suite cleared, put back when it ends.
    static inline std::unique_ptr<ScopedEnvironment> suite_environment_;
};

TEST_F(KillCampaignTest, FirstInstall) {
    campaign(Scenario::FirstInstall);
}

TEST_F(KillCampaignTest, Update) {
    campaign(Scenario::Update);
}

TEST_F(KillCampaignTest, Repair) {
    campaign(Scenario::Repair);
}

TEST_F(KillCampaignTest, BackgroundDownload) {
    campaign(Scenario::Background);
}

} // namespace
} // namespace zarvo::testing
