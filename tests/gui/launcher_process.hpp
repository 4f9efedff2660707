#pragma once

// The real launcher program as a child process for the GUI tests: started with the test's
// environment on top of this process's own, its standard error read line by line on a thread of
// its own, and ended (SIGTERM, then SIGKILL) when the object goes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace zarvo::test {

class LauncherProcess {
public:
    LauncherProcess(std::string program, std::map<std::string, std::string> environment);
    ~LauncherProcess();
    LauncherProcess(LauncherProcess const&) = delete;
    LauncherProcess& operator=(LauncherProcess const&) = delete;

    pid_t pid() const { return pid_; }

    // The first line (from the start) that `matches`, waiting up to `limit` for it.
    std::optional<std::string> wait_for_line(std::function<bool(std::string const&)> const& matches,
                                             std::chrono::milliseconds limit);
    std::optional<std::string> wait_for_prefix(std::string const& prefix,
                                               std::chrono::milliseconds limit);

    // The exit status once the process has ended by itself within `limit`; none otherwise.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

    std::vector<std::string> lines() const;

private:
    void read_lines(int descriptor);

    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_; // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
};

} // namespace zarvo::test
