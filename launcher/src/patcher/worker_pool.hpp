#pragma once

// The data-parallel worker pool of the patch run, on oneTBB's shared task arena: a filter that
// keeps list order (the verify pass) and a map that gathers results in list order (the seed
// import). Both return when every item has been handled. The callables run on pool threads,
// several at once, and must be safe to call concurrently; they must not throw.
//
// Under ThreadSanitizer the same work is spread over plain threads instead: oneTBB is not built
// with the sanitizer, so every handoff of a task between its threads would be reported as a race,
// while plain threads let the sanitizer check the callables against each other and the caller.

#if defined(__SANITIZE_THREAD__)
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#else
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#endif

#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

namespace zarvo {

namespace detail {

// Makes the pool's threads end before the program's exit handlers free the libraries' state: a
// pool thread that outlived them would free its thread's cipher and OpenSSL's per-thread state
// into freed memory. Called before the first parallel step; later calls cost one check.
void join_pool_threads_at_exit();

// Calls `body(i)` for every i below `count`, on pool threads, and returns when all are done.
template <typename Body> void for_each_index(std::size_t count, Body const& body) {
#if defined(__SANITIZE_THREAD__)
    std::atomic<std::size_t> next{0};
    auto const work = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            body(i);
        }
    };
    std::size_t const wanted =
        std::min<std::size_t>(count, std::max(2u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (std::size_t started = 1; started < wanted; ++started) {
        try {
            threads.emplace_back(work);
        } catch (std::system_error const&) {
            break; // the threads already started and this one share the rest
        }
    }
    work();
    for (auto& thread : threads) {
        thread.join();
    }
#else
    join_pool_threads_at_exit();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                      [&](tbb::blocked_range<std::size_t> const& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              body(i);
                          }
                      });
#endif
}

} // namespace detail

// The items of `items` for which `keep` answers true, in their list order.
template <typename Item, typename Predicate>
std::vector<Item> parallel_filter(std::vector<Item> const& items, Predicate keep) {
    std::vector<char> kept(items.size(), 0);
    detail::for_each_index(items.size(), [&](std::size_t i) { kept[i] = keep(items[i]) ? 1 : 0; });
    std::vector<Item> result;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (kept[i] != 0) {
            result.push_back(items[i]);
        }
    }
    return result;
}

// `transform` of every item, in list order.
template <typename Item, typename Transform>
auto parallel_map(std::vector<Item> const& items, Transform transform)
    -> std::vector<std::invoke_result_t<Transform&, Item const&>> {
    using Result = std::invoke_result_t<Transform&, Item const&>;
    std::vector<std::optional<Result>> slots(items.size());
    detail::for_each_index(items.size(),
                           [&](std::size_t i) { slots[i].emplace(transform(items[i])); });
    std::vector<Result> result;
    result.reserve(items.size());
    for (auto& slot : slots) {
        result.push_back(std::move(*slot));
    }
    return result;
}

} // namespace zarvo
