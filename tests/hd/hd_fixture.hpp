#pragma once

// What the background-download tests share: a manual clock that only moves when the loop
// sleeps, a shell handle that records every event with the clock's time, a temporary install
// folder, and a small release (a base pack and three high-detail packs in two groups) served by
// the loopback content host.

#include "hd/hd_download.hpp"
#include "store/file_index.hpp"
#include "store/records.hpp"
#include "store/state_files.hpp"
#include "store/store.hpp"
#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

namespace zarvo::test {

class ManualClock final : public HdClock {
public:
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(Duration duration) override {
        {
            std::lock_guard lock(mutex_);
            now_ += duration;
            sleeps_.push_back(duration);
        }
        if (on_sleep) {
            on_sleep(duration);
        }
    }
    std::vector<Duration> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    double seconds_since_start() {
        return std::chrono::duration<double>(now() - TimePoint{}).count();
    }

    // Runs after each sleep, on the sleeping thread: lets a test pause, resume or start a check
    // at a chosen moment.
    std::function<void(Duration)> on_sleep;

private:
    mutable std::mutex mutex_;
    TimePoint now_{};
    std::vector<Duration> sleeps_;
};

struct TimedEvent {
    std::string name;
    nlohmann::ordered_json payload;
    double at = 0; // the clock's seconds when it was emitted
};

class TimedApp final : public AppHandle {
public:
    explicit TimedApp(ManualClock& clock) : clock_(clock) {}
    void emit(std::string_view name, std::string_view payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), nlohmann::ordered_json::parse(payload_json),
                           clock_.seconds_since_start()});
    }
    std::filesystem::path resource_dir() const override { return {}; }
    std::vector<TimedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::vector<TimedEvent> events_;
};

inline std::string pack_bytes(std::string const& name, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2166136261u;
    for (char c : name) {
        state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

using testing::read_file;
using testing::write_file;

class HdLoopTest : public ::testing::Test {
protected:
    HdLoopTest() : host_(served_.path(), "/desktop"), app_(clock_) {}

    void SetUp() override {
        manifest_.groups = {"hd_a", "hd_b"};
        manifest_.maps["m_b"] = {"hd_b"};
        add_pack("base", "", 50'000);
        add_pack("a1", "hd_a", 150'000);
        add_pack("a2", "hd_a", 90'000);
        add_pack("b1", "hd_b", 120'000);
        host_.start();
        net::HttpClientSettings settings;
        settings.stall_timeout = std::chrono::seconds(5);
        client_.emplace(net::HttpClient::create(settings).value());
        hd_ = std::make_shared<HdState>(0);
        // The watchdog: a loop that would never end fails the test instead of hanging it.
        clock_.on_sleep = [this](HdClock::Duration) { check_watchdog(); };
    }

    void check_watchdog() {
        if (clock_.seconds_since_start() > 3600) {
            throw std::runtime_error("the background download did not end within an hour");
        }
    }

    void add_pack(std::string const& name, std::string const& group, std::size_t size) {
        std::string const bytes = pack_bytes(name, size);
        auto const path = served_.path() / "packs" / (name + ".zop");
        write_file(path, bytes);
        manifest_.packs[name] = PackInfo{size, sha256_file(path).value(), group};
        contents_[name] = bytes;
    }

    std::filesystem::path root() const { return install_.path(); }
    std::filesystem::path zop(std::string const& name) const { return pack_path(root(), name); }
    std::filesystem::path part(std::string const& name) const {
        return root() / "packs" / (name + ".part");
    }

    std::shared_ptr<Store> make_store() {
        std::filesystem::create_directories(root() / "packs");
        return open_store(root(), build_file_index_from_entries(manifest_, {}).value());
    }

    HdContext context() {
        return HdContext{app_, *client_, hd_, &clock_,
                         [this](std::filesystem::path const&) { return free_space_(); }};
    }

    // Publishes a job for `store` as the check worker does and runs the loop on this thread.
    void run_loop(std::shared_ptr<Store> store) {
        hd_->publish_job(HdJob{std::move(store), host_.base_url()});
        hd_->running.exchange(true);
        hd_download_loop(context());
    }

    std::vector<std::string> pack_requests() const {
        std::vector<std::string> names;
        for (auto const& request : host_.requests()) {
            names.push_back(request.path);
        }
        return names;
    }

    std::vector<TimedEvent> hd_events() const {
        std::vector<TimedEvent> events;
        for (auto const& event : app_.events()) {
            if (event.name == "hd") {
                events.push_back(event);
            }
        }
        return events;
    }

    testing::TempFolder install_;
    testing::TempFolder served_;
    Top manifest_;
    std::map<std::string, std::string> contents_;
    testing::TestHost host_;
    ManualClock clock_;
    TimedApp app_;
    std::optional<net::HttpClient> client_;
    std::shared_ptr<HdState> hd_;
    std::function<std::optional<std::uint64_t>()> free_space_ = [] {
        return std::optional<std::uint64_t>{};
    };
};

} // namespace zarvo::test
