#pragma once

// The data-parallel worker pool of the patch run, on oneTBB's shared task arena: a filter that
// keeps list order (the verify pass) and a map that gathers results in list order (the seed
// import). Both return when every item has been handled. The callables run on pool threads,
// several at once, and must be safe to call concurrently; they must not throw.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

namespace zarvo {

// The items of `items` for which `keep` answers true, in their list order.
template <typename Item, typename Predicate>
std::vector<Item> parallel_filter(std::vector<Item> const& items, Predicate keep) {
    std::vector<char> kept(items.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size()),
                      [&](tbb::blocked_range<std::size_t> const& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              kept[i] = keep(items[i]) ? 1 : 0;
                          }
                      });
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
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size()),
                      [&](tbb::blocked_range<std::size_t> const& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              slots[i].emplace(transform(items[i]));
                          }
                      });
    std::vector<Result> result;
    result.reserve(items.size());
    for (auto& slot : slots) {
        result.push_back(std::move(*slot));
    }
    return result;
}

} // namespace zarvo
