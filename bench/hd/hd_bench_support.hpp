#pragma once

// What the background-download benchmarks share besides support/bench_helpers.hpp: a shell
// handle that keeps the "hd" events with their real times, and a loop runner.

#include "hd/hd_download.hpp"
#include "store/file_index.hpp"
#include "store/store.hpp"
#include "support/bench_helpers.hpp"
#include "support/temp_folder.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo::bench {

struct TimedHdEvent {
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at;
};

class EventLog final : public AppHandle {
public:
    void emit(std::string_view name, std::string_view payload_json) override {
        if (name != "hd") {
            return;
        }
        std::lock_guard lock(mutex_);
        events_.push_back({nlohmann::json::parse(payload_json), std::chrono::steady_clock::now()});
    }
    std::filesystem::path resource_dir() const override { return {}; }
    std::vector<TimedHdEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<TimedHdEvent> events_;
};

// Runs the background download for `manifest` into the empty install folder `root` against
// `base` at `rate` bytes per second (0: no limit), until nothing is left to fetch.
inline void run_background_download(EventLog& log, net::HttpClient const& client, Top manifest,
                                    std::filesystem::path const& root, std::string const& base,
                                    std::uint64_t rate) {
    std::filesystem::create_directories(root / "packs");
    auto store = open_store(root, build_file_index_from_entries(std::move(manifest), {}).value());
    auto hd = std::make_shared<HdState>(rate);
    hd->publish_job(HdJob{store, base});
    hd->running.exchange(true);
    hd_download_loop(HdContext{log, client, hd});
    for (auto const& event : log.events()) {
        if (!event.payload["error"].get<std::string>().empty()) {
            throw std::runtime_error("background download failed: " +
                                     event.payload["error"].get<std::string>());
        }
    }
}

} // namespace zarvo::bench
