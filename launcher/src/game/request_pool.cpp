#include "game/request_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zarvo::game {

class RequestPool::Shared {
public:
    explicit Shared(PoolLimits limits) : limits_(limits) {}

    // Called with the lock held: whether a new thread should start for one more queued job.
    bool wants_thread() const { return idle_ < queue_.size() && threads_ < limits_.max_threads; }

    static void work(std::shared_ptr<Shared> shared) {
        std::unique_lock lock(shared->mutex_);
        for (;;) {
            ++shared->idle_;
            shared->ready_.wait(lock, [&] { return !shared->queue_.empty(); });
            --shared->idle_;
            std::function<void()> job = std::move(shared->queue_.front());
            shared->queue_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // A job answers its own request; nothing of it may end the pool's thread.
            }
            job = nullptr; // drops what the job held before the lock is taken again
            lock.lock();
        }
    }

    bool submit(std::shared_ptr<Shared> const& self, std::function<void()> job) {
        std::unique_lock lock(mutex_);
        if (queue_.size() >= limits_.max_queued) {
            return false;
        }
        queue_.push_back(std::move(job));
        if (wants_thread()) {
            ++threads_;
            try {
                std::thread(work, self).detach();
            } catch (std::system_error const&) {
                --threads_;
                if (threads_ == 0) {
                    // Nobody would ever take the job: hand it back to the caller.
                    queue_.pop_back();
                    return false;
                }
            }
        }
        lock.unlock();
        ready_.notify_one();
        return true;
    }

    std::size_t thread_count() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    PoolLimits const limits_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    // Guarded by mutex_:
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

RequestPool::RequestPool(PoolLimits limits) : shared_(std::make_shared<Shared>(limits)) {}

bool RequestPool::submit(std::function<void()> job) {
    return shared_->submit(shared_, std::move(job));
}

std::size_t RequestPool::thread_count() const {
    return shared_->thread_count();
}

std::size_t RequestPool::queued() const {
    return shared_->queued();
}

} // namespace zarvo::game
