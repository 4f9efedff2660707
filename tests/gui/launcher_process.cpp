/*
 * Starts a program with posix_spawn, its standard error tied to a pipe, and has a reader thread
 * cut what arrives into lines that callers search or wait for. The reader and the callers share
 * lines_ and closed_ under mutex_, and changed_ wakes waiters when either changes. pid_ and
 * exit_status_ have no lock, so waiting for the exit and destroying the object must not overlap.
 * The reader stops at end of file, so the destructor ends the child before it joins the thread.
 */
#include "launcher_process.hpp"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zarvo::test {

LauncherProcess::LauncherProcess(std::string program,
                                 std::map<std::string, std::string> environment) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string const text(*entry);
        // Only the first '=' splits, so "A=b=c" gives the name A and the value "b=c".
        std::size_t const equals = text.find('=');
        if (equals != std::string::npos) {
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (auto& [name, value] : environment) {
        merged[name] = value;
    }
    std::vector<std::string> texts;
    for (auto const& [name, value] : merged) {
        texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    // Pointers are taken once texts is complete: a later push_back could move the strings and
    // leave envp dangling.
    for (auto& text : texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv{program.data(), nullptr};

    int pipe_ends[2];
    // Both pipe ends close on exec, while the dup2 copy on standard error does not inherit the
    // flag and stays open in the child.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // The write end is closed first; while this process held it, read would not report the end of
    // the file. read_lines takes over the descriptor and closes it.
    reader_ = std::thread([this, descriptor = pipe_ends[0]] { read_lines(descriptor); });
}

LauncherProcess::~LauncherProcess() {
    // A collected pid may already belong to another process, so it must not be signalled.
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(std::chrono::seconds{5})) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

void LauncherProcess::read_lines(int descriptor) {
    std::string pending;
    char buffer[4096];
    while (true) {
        ssize_t const count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t end = 0;
        // One read may bring several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" for
        // the next read.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            changed_.notify_all();
        }
    }
    ::close(descriptor);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) {
        lines_.push_back(pending);
    }
    closed_ = true;
    changed_.notify_all();
}

std::optional<std::string>
LauncherProcess::wait_for_line(std::function<bool(std::string const&)> const& matches,
                               std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    // Kept across wake-ups, so each line is tested once. matches runs with mutex_ held and must
    // not call lines().
    std::size_t checked = 0;
    while (true) {
        for (; checked < lines_.size(); ++checked) {
            if (matches(lines_[checked])) {
                return lines_[checked];
            }
        }
        if (closed_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; checked < lines_.size(); ++checked) {
                if (matches(lines_[checked])) {
                    return lines_[checked];
                }
            }
            return std::nullopt;
        }
    }
}

std::optional<std::string> LauncherProcess::wait_for_prefix(std::string const& prefix,
                                                            std::chrono::milliseconds limit) {
    return wait_for_line([&](std::string const& line) { return line.starts_with(prefix); }, limit);
}

std::optional<int> LauncherProcess::wait_for_exit(std::chrono::milliseconds limit) {
    // waitpid hands out a status once; later calls get the kept one.
    if (exit_status_) {
        return exit_status_;
    }
    if (pid_ <= 0) {
        return std::nullopt;
    }
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t const result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            // Death by a signal maps to 128 plus its number, so SIGTERM (15) gives 143.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
}

std::vector<std::string> LauncherProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

} // namespace zarvo::test
