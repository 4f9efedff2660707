#pragma once

// Small helpers of the patcher benchmarks: a scratch folder under /tmp removed at the end, a wall
// clock, a shell command timed as a whole, and an install folder made of hard links to a built
// release (the benchmarks never write into pack files, so the links are safe).

#include "support/content_builder.hpp"
#include "support/recording_app.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo::bench {

class ScratchFolder {
public:
    explicit ScratchFolder(std::string const& what)
        : path_(std::filesystem::path("/tmp") /
                ("zarvo-bench-" + what + "-" + std::to_string(::getpid()))) {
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

inline double seconds_of(std::function<void()> const& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void run_command(std::string const& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline void link_install(testing::Release const& release, std::filesystem::path const& install) {
    std::filesystem::create_directories(install / "packs");
    std::filesystem::create_directories(install / "state" / "index");
    for (auto const& pack : release.packs) {
        std::filesystem::create_hard_link(release.pack_file(pack.name),
                                          install / "packs" / (pack.name + ".zop"));
    }
    for (auto const& shard : release.shards) {
        testing::write_file(install / "state" / "index" / (shard.id + ".json.gz"), shard.gzip);
    }
    testing::write_current_bin(release, install);
}

inline unsigned core_count() {
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<unsigned>(cores) : 1u;
}

} // namespace zarvo::bench
