#pragma once

// A reply sink that keeps the one answer of a command call, as "resolve <json>" or
// "reject <text>", for tests that call the dispatcher as the page would. The answer may come
// from a worker thread.

#include "shell/shell.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace zarvo::testing {

class RecordingSink final : public shell::Reply::Sink {
public:
    void resolve(std::string json) override { set("resolve " + json); }
    void reject(std::string text) override { set("reject " + text); }

    // Waits for the answer of a task command.
    std::string wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answer_.has_value(); });
        return *answer_;
    }

private:
    void set(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> answer_;
};

} // namespace zarvo::testing
