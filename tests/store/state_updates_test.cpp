#include "store/state_updates.hpp"

#include "store_test_helpers.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zarvo {
namespace {

using store_tests::read_file;
using zarvo::testing::TempFolder;

// Runs `update` on a thread while the state lock is held here, and answers whether it had
// finished before the lock was let go.
template <class Update> bool finished_while_the_lock_was_held(Update update) {
    std::unique_lock held(state_files_lock());
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        update();
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    bool const early = finished.load();
    held.unlock();
    writer.join();
    return early;
}

// The patch run and the background download both write state/groups.json; through the one
// owner neither writes while the other holds the lock.
TEST(StateUpdatesTest, GroupListIsWrittenOnlyUnderTheStateLock) {
    TempFolder root;
    EXPECT_FALSE(finished_while_the_lock_was_held([&] {
        update_groups_json(root.path(), {"maps", "music"});
    }));
    EXPECT_EQ(read_file(root.path() / "state" / "groups.json"), "[\"maps\",\"music\"]");
}

TEST(StateUpdatesTest, PackRecordsAreLoadedChangedAndSavedUnderTheStateLock) {
    TempFolder root;
    save_packstat(root.path(), {{"alpha", PackStat{1, 2}}});
    PackStatMap seen;
    EXPECT_FALSE(finished_while_the_lock_was_held([&] {
        seen = update_packstat(root.path(), [](PackStatMap& stats) {
            stats["beta"] = PackStat{3, 4};
            return true;
        });
    }));
    PackStatMap const expected{{"alpha", PackStat{1, 2}}, {"beta", PackStat{3, 4}}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(load_packstat(root.path()), expected);
}

TEST(StateUpdatesTest, UnchangedPackRecordsAreNotRewritten) {
    TempFolder root;
    auto const path = root.path() / "state" / "packstat.json";
    save_packstat(root.path(), {{"alpha", PackStat{1, 2}}});
    auto const written = std::filesystem::last_write_time(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto seen = update_packstat(root.path(), [](PackStatMap&) { return false; });
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::filesystem::last_write_time(path), written);
}

} // namespace
} // namespace zarvo
