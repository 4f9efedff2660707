// The fault campaign: patch runs against the loopback content host while it cuts bodies, ignores
// a Range, answers bursts of 5xx, stalls beyond the client's stall time-out, sends wrong bytes,
// serves a truncated shard or a latest.json that names a missing manifest. Each run must end
// ready with the release verified (the new one, or the old one when it went offline), or with an
// error text and nothing of the old install lost; the next clean run must complete. The faults
// are drawn from a printed seed until ZARVO_FAULT_TRANSFERS faulted transfers (default 100) have
// been made; ZARVO_FAULT_VERBOSE prints each failed round's faults and error text.

#include "campaigns/campaign_support.hpp"

#include "patcher/patch_run.hpp"
#include "store/saved_manifest.hpp"
#include "store/state_files.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>

namespace zarvo::testing {
namespace {

class FaultCampaignTest : public ::testing::Test {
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
        seed_ = campaign_seed("fault campaign");
        random_.seed(seed_);
        release_one_ = campaign_builder(1).build(folder_.path() / "host1");
        release_two_ = campaign_builder(2).build(folder_.path() / "host2");
        host_one_ = std::make_unique<TestHost>(folder_.path() / "host1", "/desktop");
        host_two_ = std::make_unique<TestHost>(folder_.path() / "host2", "/desktop");
        host_one_->start();
        host_two_->start();
        net::HttpClientSettings settings;
        settings.stall_timeout = std::chrono::seconds(1);
        client_.emplace(net::HttpClient::create(settings).value());
        target_ = count_setting("ZARVO_FAULT_TRANSFERS", 100);
        // The folder at release 1, the start of every update round.
        ASSERT_TRUE(run(updated_start(), *host_one_).has_value());
    }

    std::filesystem::path updated_start() const { return folder_.path() / "release1"; }

    std::expected<PatchOutcome, std::string> run(std::filesystem::path const& root,
                                                 TestHost const& host) {
        PatchContext context{app_, root, host.base_url(), *client_, [](std::chrono::seconds) {}};
        auto outcome = run_patch(context, Repair::No);
        if (!outcome) {
            return std::unexpected(std::move(outcome.error()).text());
        }
        return std::move(*outcome);
    }

    // The files of release 2 that a run fetches.
    std::vector<std::string> fetched_paths() const {
        std::vector<std::string> paths = {"latest.json", "manifest.json", "manifest.json.sig"};
        for (auto const& shard : release_two_.shards) {
            paths.push_back("index/" + shard.id + ".json.gz");
        }
        for (auto const& pack : release_two_.packs) {
            if (pack.group.empty()) {
                paths.push_back("packs/" + pack.name + ".zop");
            }
        }
        return paths;
    }

    int below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }

    // A transport fault for one path; `stalls` counts the stalls left (each costs a second).
    std::pair<Fault, std::string> draw_fault(std::uint64_t size) {
        Fault fault;
        fault.times = 1 + below(3);
        switch (below(stalls_left_ > 0 ? 7 : 6)) {
        case 0:
            fault.status = 500;
            return {fault, "500"};
        case 1:
            fault.status = 503;
            return {fault, "503"};
        case 2:
            fault.cut_after = std::uniform_int_distribution<std::uint64_t>(0, size - 1)(random_);
            return {fault, "cut"};
        case 3:
            fault.ignore_range = true;
            return {fault, "range ignored"};
        case 4:
            fault.wrong_bytes = true;
            fault.times = 1;
            return {fault, "wrong bytes"};
        case 5:
            fault.status = 404;
            fault.times = 1;
            return {fault, "404"};
        default:
            --stalls_left_;
            fault.stall = std::chrono::milliseconds(2500);
            fault.stall_after = size / 2;
            fault.times = 1;
            return {fault, "stall"};
        }
    }

    // Checks that a failed update round lost nothing of release 1: its saved manifest and every
    // pack that release 2 keeps unchanged.
    void expect_release_one_kept(std::filesystem::path const& root) {
        auto const saved = zarvo::read_current_bin(root);
        ASSERT_TRUE(saved.has_value());
        std::string const bytes(saved->bytes.begin(), saved->bytes.end());
        if (bytes == release_two_.manifest_bytes) {
            return; // the update got as far as its new manifest; the clean run finishes it
        }
        ASSERT_EQ(bytes, release_one_.manifest_bytes);
        for (auto const& pack : release_one_.packs) {
            bool const kept = std::any_of(
                release_two_.packs.begin(), release_two_.packs.end(), [&](BuiltPack const& other) {
                    return other.name == pack.name && other.sha256 == pack.sha256;
                });
            if (kept && pack.group.empty()) {
                auto const digest = sha256_file(pack_path(root, pack.name));
                ASSERT_TRUE(digest.has_value()) << pack.name;
                EXPECT_EQ(*digest, pack.sha256) << pack.name;
            }
        }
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
    int target_ = 100;
    int stalls_left_ = 4;

    // The variables the suite cleared, put back when it ends.
    static inline std::unique_ptr<ScopedEnvironment> suite_environment_;
};

TEST_F(FaultCampaignTest, EveryRunEndsVerifiedOrWithItsErrorAndTheNextCleanRunCompletes) {
    auto const root = folder_.path() / "install";
    auto const host_root = folder_.path() / "host2";
    auto const paths = fetched_paths();
    int faulted = 0;
    int rounds = 0;
    int ready = 0;
    int failed = 0;
    while (faulted < target_ && rounds < 10 * target_) {
        ++rounds;
        bool const update = below(2) == 0;
        if (update) {
            copy_tree(updated_start(), root);
        } else {
            std::filesystem::remove_all(root);
        }
        // A half-fetched pack to resume in some rounds, so that a Range is asked for.
        bool const planted_part = below(2) == 0;
        if (planted_part) {
            std::string const whole = read_file(host_root / "packs/beta.zop");
            write_file(root / "packs/beta.part", whole.substr(0, whole.size() / 2));
        }

        std::string description;
        std::map<std::string, int> fault_times;
        for (int count = 1 + below(3); count > 0; --count) {
            std::string const& path =
                paths[static_cast<std::size_t>(below(static_cast<int>(paths.size())))];
            auto const size = std::filesystem::file_size(host_root / path);
            auto [fault, name] = draw_fault(size);
            fault_times[path] = fault.times;
            host_two_->set_fault(path, fault);
            description += path + ": " + name + "; ";
        }
        // Faults of the content itself, for the whole run.
        std::vector<std::pair<std::filesystem::path, std::string>> restore;
        int const content_fault = below(8);
        if (content_fault == 0) {
            auto const shard = host_root / ("index/" + release_two_.shards.front().id + ".json.gz");
            std::string const whole = read_file(shard);
            restore.emplace_back(shard, whole);
            write_file(shard, whole.substr(0, whole.size() / 2));
            description += "truncated shard; ";
        } else if (content_fault == 1) {
            auto latest = nlohmann::json::parse(release_two_.latest_bytes);
            if (latest.is_array()) {
                latest[3] = "missing.json";
            } else {
                latest["manifest"] = "missing.json";
            }
            restore.emplace_back(host_root / "latest.json", release_two_.latest_bytes);
            write_file(host_root / "latest.json", latest.dump());
            description += "latest.json names a missing manifest; ";
        }
        SCOPED_TRACE("round " + std::to_string(rounds) + (update ? " (update): " : " (install): ") +
                     description);

        host_two_->clear_log();
        auto const outcome = run(root, *host_two_);
        for (auto const& [path, times] : fault_times) {
            faulted += std::min(times, static_cast<int>(host_two_->request_count(path)));
        }
        faulted += restore.empty() ? 0 : 1;
        host_two_->clear_faults();
        for (auto const& [file, bytes] : restore) {
            write_file(file, bytes);
        }

        if (outcome) {
            ++ready;
            Release const& expected = outcome->offline ? release_one_ : release_two_;
            ASSERT_TRUE(!outcome->offline || update) << "offline without a saved manifest";
            if (outcome->offline && planted_part) {
                // An offline run fetches nothing, so the half-fetched pack of release 2 rightly
                // stays for a later run to resume.
                std::filesystem::remove(root / "packs/beta.part");
            }
            ASSERT_EQ(check_install(root, expected, outcome->index, Background::Absent), "");
        } else {
            ++failed;
            ASSERT_FALSE(outcome.error().empty());
            if (std::getenv("ZARVO_FAULT_VERBOSE") != nullptr) {
                std::cout << description << "-> " << outcome.error() << std::endl;
            }
            if (update) {
                expect_release_one_kept(root);
            }
        }
        auto const clean = run(root, *host_two_);
        ASSERT_TRUE(clean.has_value()) << clean.error();
        ASSERT_FALSE(clean->offline);
        ASSERT_EQ(check_install(root, release_two_, clean->index, Background::Absent), "");
    }
    std::cout << faulted << " faulted transfers in " << rounds << " rounds: " << ready
              << " ended ready, " << failed << " with their error" << std::endl;
    EXPECT_GE(faulted, target_);
}

} // namespace
} // namespace zarvo::testing
