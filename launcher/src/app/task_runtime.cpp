#include "app/task_runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace zarvo {

class TaskRuntime::Shared {
public:
    explicit Shared(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

    // Queues the task; returns whether a new thread is wanted.
    bool queue(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (idle_ > 0 || threads_ >= max_threads_) {
            wake_.notify_one();
            return false;
        }
        ++threads_;
        return true;
    }

    // After a failed thread start: whether another thread will still run the queued task. When
    // none exists, the task is taken back out, so that it never runs after its caller was told.
    bool thread_not_started() {
        std::lock_guard lock(mutex_);
        --threads_;
        if (threads_ > 0) {
            return true;
        }
        if (!tasks_.empty()) {
            tasks_.pop_back();
        }
        return false;
    }

    std::size_t thread_count() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            wake_.wait(lock, [&] { return !tasks_.empty(); });
            --idle_;
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A task must not throw; one that does loses only itself.
            }
            lock.lock();
        }
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_; // guarded by mutex_
    std::size_t threads_ = 0;                 // guarded by mutex_
    std::size_t idle_ = 0;                    // guarded by mutex_
    std::size_t const max_threads_;
};

TaskRuntime::TaskRuntime(std::size_t max_threads)
    : shared_(std::make_shared<Shared>(max_threads)) {}

bool TaskRuntime::spawn(std::function<void()> task) {
    if (!shared_->queue(std::move(task))) {
        return true;
    }
    try {
        std::thread([shared = shared_] { shared->work(); }).detach();
        return true;
    } catch (std::system_error const&) {
        return shared_->thread_not_started();
    }
}

void TaskRuntime::spawn_blocking(
    std::function<std::expected<std::string, std::string>()> body,
    std::function<void(std::expected<std::string, std::string>)> const& done) {
    // `done` is copied into the task and kept here too: it answers also when no thread starts.
    auto task = [body = std::move(body), done]() {
        std::expected<std::string, std::string> result;
        try {
            result = body();
        } catch (std::exception const& failure) {
            result = std::unexpected(std::string("task failed: ") + failure.what());
        } catch (...) {
            result = std::unexpected(std::string("task failed: unknown exception"));
        }
        done(std::move(result));
    };
    if (!spawn(task)) {
        done(std::unexpected(std::string("task failed: no thread could be started")));
    }
}

std::size_t TaskRuntime::thread_count() const {
    return shared_->thread_count();
}

} // namespace zarvo
