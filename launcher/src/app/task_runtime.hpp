#pragma once

// The async run time of the commands and the self-update: a pool of our own threads for blocking
// work. A task never waits for a free thread while fewer than `max_threads` exist: the pool
// starts a thread when none is idle, so a slow site request cannot hold up a folder move. Idle
// threads stay for the rest of the run. Threads are detached and keep the pool's shared state
// alive, so a task that outlives the TaskRuntime object still finishes safely.
//
// Every member function is safe from any thread. A task must not throw; `spawn_blocking` catches
// what its body throws and hands it back as the failure text.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace zarvo {

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t max_threads = 64);
    TaskRuntime(TaskRuntime const&) = delete;
    TaskRuntime& operator=(TaskRuntime const&) = delete;

    // Runs `task` on a pool thread, soon. False when no thread could be started and none exists.
    bool spawn(std::function<void()> task);

    // Runs `body` on a pool thread and hands its result to `done` on the same thread. A body that
    // throws gives "task failed: <what>" instead.
    void spawn_blocking(std::function<std::expected<std::string, std::string>()> body,
                        std::function<void(std::expected<std::string, std::string>)> const& done);

    std::size_t thread_count() const;

    class Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace zarvo
