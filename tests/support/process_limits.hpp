#pragma once

// Test tools for what the process and the file system can refuse: a lowered open-files limit for
// the length of a test, and a FIFO that must never be opened as if it were a file.
//
// - ScopedOpenFileLimit lowers the soft RLIMIT_NOFILE to the descriptors open now plus
//   `headroom`, and puts the old limit back when it goes. Only one at a time, from the test's
//   own thread, while no other thread opens files.
// - FifoGuard makes a FIFO at a path. `unblocked()` opens its writing end without waiting, which
//   wakes a reader that is stuck opening it: a test calls it after a time-out, so that a
//   regression fails the test instead of hanging it.

#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zarvo::testing {

// Descriptors this process has open now.
inline std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] auto const& link : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

class ScopedOpenFileLimit {
public:
    // The descriptors open now plus `headroom`.
    static ScopedOpenFileLimit with_headroom(std::size_t headroom) {
        return ScopedOpenFileLimit(static_cast<rlim_t>(open_descriptor_count() + headroom));
    }
    // Exactly `limit` (the usual soft limit is 1,024).
    static ScopedOpenFileLimit at(rlim_t limit) { return ScopedOpenFileLimit(limit); }

    ScopedOpenFileLimit(ScopedOpenFileLimit&& other) noexcept
        : saved_(other.saved_), owner_(other.owner_) {
        other.owner_ = false;
    }
    ScopedOpenFileLimit(ScopedOpenFileLimit const&) = delete;
    ScopedOpenFileLimit& operator=(ScopedOpenFileLimit const&) = delete;
    ~ScopedOpenFileLimit() {
        if (owner_) {
            ::setrlimit(RLIMIT_NOFILE, &saved_);
        }
    }

private:
    explicit ScopedOpenFileLimit(rlim_t soft) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            throw std::runtime_error("getrlimit failed");
        }
        struct rlimit lowered = saved_;
        lowered.rlim_cur = soft < saved_.rlim_max ? soft : saved_.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
            throw std::runtime_error("setrlimit failed");
        }
    }

    struct rlimit saved_ {};
    bool owner_ = true;
};

class FifoGuard {
public:
    explicit FifoGuard(std::filesystem::path path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_.parent_path());
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        if (::mkfifo(path_.c_str(), 0644) != 0) {
            throw std::runtime_error("mkfifo failed: " + path_.string());
        }
    }
    FifoGuard(FifoGuard const&) = delete;
    FifoGuard& operator=(FifoGuard const&) = delete;
    ~FifoGuard() { release_readers(); }

    // Wakes a reader blocked in opening the FIFO (it then reads an empty stream).
    void release_readers() {
        int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }

    // Runs `work` on a thread; when it has not returned within `limit`, wakes any reader stuck on
    // the FIFO and answers false (the work blocked), else true.
    template <class Work> bool returns_within(std::chrono::milliseconds limit, Work&& work) {
        auto done = std::async(std::launch::async, std::forward<Work>(work));
        if (done.wait_for(limit) == std::future_status::ready) {
            done.get();
            return true;
        }
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            release_readers();
        }
        return false;
    }

private:
    std::filesystem::path path_;
};

} // namespace zarvo::testing
