/*
 * Checks how pending downloads are ordered and which one is taken next. sort_hd_queue follows
 * hd_item_before: group index first, then name, then size. choose_hd_item then returns a position
 * in that list: a partly fetched item if there is one, otherwise an item from the map's lowest
 * group index, otherwise the first item.
 */
#include "hd/hd_queue.hpp"

#include "store/records.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zarvo {
namespace {

TEST(HdQueueOrderTest, SortsByGroupThenNameThenSize) {
    std::vector<HdWorkItem> items = {
        {2, "a", 1}, {1, "b", 1}, {1, "a", 9}, {0, "z", 1}, {1, "ab", 1}, {1, "B", 1},
    };
    sort_hd_queue(items);
    std::vector<HdWorkItem> const expected = {
        {0, "z", 1}, {1, "B", 1}, {1, "a", 9}, {1, "ab", 1}, {1, "b", 1}, {2, "a", 1},
    };
    EXPECT_EQ(items, expected);
}

TEST(HdQueueOrderTest, NamesCompareAsUnsignedBytes) {
    // "\xC3" is above every ASCII byte; a signed comparison would put it first.
    std::vector<HdWorkItem> items = {{0, "\xC3\xA7", 1}, {0, "z", 1}};
    sort_hd_queue(items);
    EXPECT_EQ(items[0].name, "z");
}

TEST(HdQueueOrderTest, EqualNamesFallBackToSize) {
    EXPECT_TRUE(hd_item_before({0, "a", 1}, {0, "a", 2}));
    EXPECT_FALSE(hd_item_before({0, "a", 2}, {0, "a", 1}));
    // An item is not before itself; std::sort needs this strictness from its comparison.
    EXPECT_FALSE(hd_item_before({0, "a", 2}, {0, "a", 2}));
}

TEST(HdQueueOrderTest, LongListsSortTheSameWay) {
    // Beyond 20 items the order is the same total order.
    std::vector<HdWorkItem> items;
    for (int index = 0; index < 200; ++index) {
        // 31 and 200 share no factor, so (index * 31) % 200 gives each number from 0 to 199 once,
        // in scrambled order. The set of names below therefore shows that sorting neither lost nor
        // doubled an item.
        items.push_back({static_cast<std::uint16_t>((index * 7) % 5),
                         "p" + std::to_string((index * 31) % 200), 1});
    }
    sort_hd_queue(items);
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), hd_item_before));
    std::set<std::string> names;
    for (auto const& item : items) {
        names.insert(item.name);
    }
    EXPECT_EQ(names.size(), 200u);
}

class HdChooseTest : public ::testing::Test {
protected:
    // The first field of an item is an index into manifest.groups, so "m1" stands for groups 2 and
    // 1. The items are written in sorted order already.
    HdChooseTest() {
        manifest.groups = {"hd_a", "hd_b", "hd_c"};
        manifest.maps["m1"] = {"hd_c", "hd_b"};
        manifest.maps["ghost"] = {"nope", "none"};
        items = {{0, "a1", 1}, {1, "b1", 1}, {2, "c1", 1}, {2, "c2", 1}};
    }

    std::optional<std::size_t> choose(std::optional<std::string> map,
                                      std::set<std::string> partial = {}) const {
        return choose_hd_item(items, manifest, map,
                              [&](std::string const& name) { return partial.count(name) != 0; });
    }

    Top manifest;
    std::vector<HdWorkItem> items;
};

TEST_F(HdChooseTest, EmptyListChoosesNothing) {
    items.clear();
    EXPECT_FALSE(choose(std::nullopt).has_value());
}

TEST_F(HdChooseTest, StartedDownloadComesBeforeTheMapsGroups) {
    // "a1" belongs to group 0, which "m1" does not list, yet it wins because it is partly fetched.
    EXPECT_EQ(choose("m1", {"a1"}), 0u);
    EXPECT_EQ(choose("m1", {"c2"}), 3u);
}

TEST_F(HdChooseTest, MapServesItsLowestGroupIndexFirst) {
    // The map lists hd_c before hd_b; the lower index hd_b is still served first.
    EXPECT_EQ(choose("m1"), 1u);
}

TEST_F(HdChooseTest, MapsWithoutKnownGroupsChangeNothing) {
    // No map, an empty name, a map with only unknown groups and a map the manifest lacks all end
    // at the first item.
    for (auto const& map :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"ghost"}, std::optional<std::string>{"not-a-map"}}) {
        EXPECT_EQ(choose(map), 0u) << map.value_or("<none>");
    }
}

TEST_F(HdChooseTest, MapWhoseGroupsAreAllFetchedFallsBackToTheFirst) {
    items = {{0, "a1", 1}};
    EXPECT_EQ(choose("m1"), 0u);
}

TEST(HdMapGroupsTest, SkipsUnknownNamesAndMatchesEveryPositionOfADuplicate) {
    Top manifest;
    manifest.groups = {"x", "y", "x"};
    manifest.maps["m"] = {"unknown", "x"};
    // "x" stands at positions 0 and 2, and both are returned.
    EXPECT_EQ(map_group_indexes(manifest, "m"), (std::vector<std::uint16_t>{0, 2}));
    EXPECT_TRUE(map_group_indexes(manifest, "other").empty());
}

} // namespace
} // namespace zarvo
