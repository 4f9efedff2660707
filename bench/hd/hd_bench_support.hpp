#pragma once

// What the background-download benchmarks share: a scratch folder under /tmp, a shell handle
// that keeps the "hd" events with their real times, a wall-clock timer and a loop runner.

#include "hd/hd_download.hpp"
#include "store/file_index.hpp"
#include "store/store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo::bench {

class ScratchFolder {
public:
    explicit ScratchFolder(std::string const& name)
        : path_(std::filesystem::temp_directory_path() / ("zarvo-bench-hd-" + name)) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;
    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct TimedHdEvent {
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at;
};

class EventLog final : public shell::AppHandle {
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

inline double seconds_of(std::function<void()> const& work) {
    auto const start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline void run_command(std::string const& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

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
