/*
 * Checks that the parallel filter and map give the results a plain loop would give, in list order,
 * however the calls are spread over threads.
 */
#include "patcher/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>

namespace zarvo {
namespace {

TEST(ParallelFilter, KeepsListOrder) {
    std::vector<int> items(10000);
    std::iota(items.begin(), items.end(), 0);
    // The expected list is built by a plain loop with the same test, so 3, 10, 17 and so on must
    // come out in that order.
    auto kept = parallel_filter(items, [](int value) { return value % 7 == 3; });
    std::vector<int> expected;
    for (int value : items) {
        if (value % 7 == 3) {
            expected.push_back(value);
        }
    }
    EXPECT_EQ(kept, expected);
}

TEST(ParallelFilter, EmptyListCallsNothing) {
    std::atomic<int> calls{0};
    auto kept = parallel_filter(std::vector<int>{}, [&](int) {
        ++calls;
        return true;
    });
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(calls.load(), 0);
}

TEST(ParallelMap, GathersResultsInListOrderAndCallsEachOnce) {
    std::vector<int> items(5000);
    std::iota(items.begin(), items.end(), 0);
    // Atomic because calls may run at the same time; a plain int could lose increments and hide a
    // repeated call.
    std::atomic<int> calls{0};
    auto results = parallel_map(items, [&](int value) {
        ++calls;
        return std::to_string(value * 2);
    });
    ASSERT_EQ(results.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(results[i], std::to_string(items[i] * 2));
    }
    EXPECT_EQ(calls.load(), 5000);
}

} // namespace
} // namespace zarvo
