#pragma once

// The background download's shared state. One HdState is made at start-up and shared (by
// shared_ptr) between the application state, every game context and the background-download
// thread; it lives for the whole run.
//
// Locks: `current_map_mutex` guards `current_map`, `job_mutex` guards `job`. Each is held only to
// swap a value in or clone it out (and, at the end of the background download, to clear
// `running`), never across I/O and never together. Flags and `rate` are atomics written with
// sequentially consistent exchanges; `running` is claimed with an exchange that returns the
// previous value. Every member function is safe from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zarvo {

class Store;

// The background rate limit when neither ZO_HD_RATE nor the settings name one, in bytes per second.
inline constexpr std::uint64_t default_hd_rate = 8'000'000;

// What the background download works for: the store of the last successful online check and the
// content base it was checked against.
struct HdJob {
    std::shared_ptr<Store> store;
    std::string base;
};

struct HdState {
    HdState() = default;
    explicit HdState(std::uint64_t initial_rate) : rate(initial_rate) {}
    HdState(HdState const&) = delete;
    HdState& operator=(HdState const&) = delete;

    // Bytes per second; 0 means no limit. Read after every chunk, so a change applies at once.
    std::atomic<std::uint64_t> rate{default_hd_rate};

    std::atomic<bool> paused{false};   // the player's pause
    std::atomic<bool> running{false};  // a background-download thread exists
    std::atomic<bool> checking{false}; // a check (or a data removal) runs: idle meanwhile

    void set_current_map(std::string map) {
        std::lock_guard lock(current_map_mutex);
        current_map = std::move(map);
    }

    std::optional<std::string> current_map_copy() {
        std::lock_guard lock(current_map_mutex);
        return current_map;
    }

    void publish_job(HdJob next) {
        std::optional<HdJob> previous;
        {
            std::lock_guard lock(job_mutex);
            previous = std::exchange(job, std::move(next));
        }
        // `previous` drops its store here, outside the lock: the last holder closes the packs.
    }

    std::optional<HdJob> job_copy() {
        std::lock_guard lock(job_mutex);
        return job;
    }

    // The end of the background download, decided under the job lock so that a job published
    // meanwhile is either seen here or finds `running` cleared and starts a new thread. Clears
    // `running` and answers true when the job still holds `store` (absent: when there is no job
    // or it holds no store); false when a newer job arrived.
    bool end_if_job_holds(std::shared_ptr<Store> const& store) {
        std::lock_guard lock(job_mutex);
        bool const same = store ? job && job->store == store : !job || !job->store;
        if (same) {
            running.exchange(false);
        }
        return same;
    }

    // Clears `running` under the job lock, whatever the job: the thread gives up.
    void end_running() {
        std::lock_guard lock(job_mutex);
        running.exchange(false);
    }

private:
    // The map whose data the game asked for last; its groups are fetched first.
    std::mutex current_map_mutex;
    std::optional<std::string> current_map; // guarded by current_map_mutex

    // Replaced after every successful online check; never cleared.
    std::mutex job_mutex;
    std::optional<HdJob> job; // guarded by job_mutex
};

} // namespace zarvo
