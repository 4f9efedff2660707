#pragma once

// What the benchmark programs share: the wall-clock time of a piece of work, the median of
// several runs, and a shell command (the plain tool measured beside ours) that must succeed.
// Their scratch data goes in a testing::TempFolder (support/temp_folder.hpp).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo::bench {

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

} // namespace zarvo::bench
