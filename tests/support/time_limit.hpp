#pragma once

// A time limit for a step that a regression could make hang, so that the test fails with a clear
// line instead of waiting for the test runner's own time-out.
//
// `finishes_within` runs `work` on a thread of its own and answers whether it returned within
// `limit`. When it did not, the step is stuck and still refers to the test's state, which is about
// to go: the program is ended at once with a line naming the step.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zarvo::testing {

template <class Work>
bool finishes_within(std::chrono::milliseconds limit, std::string const& step, Work&& work) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread runner([shared, work = std::forward<Work>(work)]() mutable {
        work();
        std::lock_guard guard(shared->mutex);
        shared->done = true;
        shared->done_changed.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    if (!shared->done_changed.wait_for(lock, limit, [&] { return shared->done; })) {
        std::fprintf(stderr, "%s did not end within %lld ms\n", step.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
    lock.unlock();
    runner.join();
    return true;
}

} // namespace zarvo::testing
