#pragma once

// A bounded pool of our own threads for the game's requests. A game page asks for hundreds of
// assets at once; each request may block for a pack read or a whole network transfer, so they run
// here rather than on the shell's main thread, and never on one new thread per request: the pool
// starts a thread only when none is idle and fewer than `max_threads` exist, and otherwise the
// request waits in the queue. Idle threads stay for the rest of the run. Threads are detached and
// keep the pool's shared state alive, so a job that outlives the RequestPool object still ends
// safely. Every member function is safe from any thread. A job must not throw; one that does is
// caught and dropped.

#include <cstddef>
#include <functional>
#include <memory>

namespace zarvo::game {

struct PoolLimits {
    std::size_t max_threads = 64;
    std::size_t max_queued = 8192; // jobs waiting for a thread
};

class RequestPool {
public:
    explicit RequestPool(PoolLimits limits = {});
    RequestPool(RequestPool const&) = delete;
    RequestPool& operator=(RequestPool const&) = delete;

    // Queues `job` for a pool thread. False, and `job` is not kept, when the queue is full or no
    // thread could be started and none exists; the caller then answers the request itself.
    bool submit(std::function<void()> job);

    std::size_t thread_count() const;
    std::size_t queued() const;

    class Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace zarvo::game
