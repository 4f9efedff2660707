// A whole release made by the content builder, installed, indexed and read back through the
// store: the path a check takes from a signed manifest to the bytes the game is served.

#include "store/saved_manifest.hpp"
#include "store/state_files.hpp"
#include "store/store.hpp"

#include "store_test_helpers.hpp"
#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

using zarvo::testing::TempFolder;

// The release under test has three packs: base belongs to no group here, forest1 belongs to forest
// and sea1 to sea. SetUp installs all three, so what differs between the tests is which packs are
// recorded as known good.
class ReleaseStoreTest : public ::testing::Test {
protected:
    TempFolder folder;
    // Members are initialised in declaration order, so folder must stay above install, whose
    // initialiser reads folder.path().
    std::filesystem::path install = folder.path() / "install";
    testing::Release release;

    void SetUp() override {
        testing::ContentBuilder builder;
        builder.add_file("ui/a.txt", "hello", "base");
        testing::FileOptions style;
        style.kind = "c";
        builder.add_file("ui/deep/b.css", std::string(300, 'c'), "base", style);
        testing::FileOptions asset;
        // This file is stored in forest1 with a second copy in base, which gives its index entry a
        // non-null fallback. Its 70000 bytes are one repeated letter, so a slice from the middle
        // is easy to predict.
        asset.kind = "a";
        asset.fallback_pack = "base";
        builder.add_file("assets/img/x.png", std::string(70000, 'x'), "forest1", asset);
        testing::FileOptions versioned;
        versioned.version = "v4";
        builder.add_file("maps/m1/y.bin", "yyyy", "forest1", versioned);
        // The content is 1048576 bytes generated from seed 7. The read-back test makes the same
        // bytes again from that seed, so the two numbers must stay equal.
        builder.add_generated_file("data/big.bin", 1 << 20, 7, "sea1");
        builder.set_pack_group("forest1", "forest");
        builder.set_pack_group("sea1", "sea");
        builder.manifest().groups = {"forest", "sea"};
        builder.manifest().maps = {{"m1", {"forest"}}};
        builder.manifest().dirs = {{"assets/img", "d3"}};
        builder.set_shard_count(2);
        release = builder.build(folder.path() / "host");
        testing::install_release(release, install);
    }

    // Records every installed pack as known good, as the patch run does after hashing them.
    void record_packs(std::vector<std::string> const& names) {
        PackStatMap stats;
        for (auto const& name : names) {
            auto path = pack_path(install, name);
            // The size and time are read from the installed file itself, so the pack must already
            // exist. Call this before open(): the tests that expect a pack to be present save its
            // record first.
            stats[name] = PackStat{std::filesystem::file_size(path), *file_mtime_ns(path)};
        }
        save_packstat(install, stats);
    }

    std::shared_ptr<Store> open() {
        // The dev key is passed in explicitly, so these tests do not depend on which key the build
        // trusts.
        auto saved = read_current_bin_with_key(install, testing::test_public_key_text("dev"));
        EXPECT_TRUE(saved);
        auto index = build_file_index(saved->top, install);
        EXPECT_TRUE(index) << index.error();
        return open_store(install, std::move(*index));
    }
};

TEST_F(ReleaseStoreTest, EveryEntryReadsAndVerifies) {
    record_packs({"base", "forest1", "sea1"});
    auto store = open();
    ASSERT_EQ(store->index.entries.size(), release.entries.size());
    for (auto const& entry : store->index.entries) {
        auto bytes = read_entry(*store, entry);
        ASSERT_TRUE(bytes) << entry.path << ": " << bytes.error().message;
        std::string text(bytes->begin(), bytes->end());
        auto plain = release.plain.find(std::string(entry.path));
        if (plain != release.plain.end()) {
            EXPECT_EQ(text, plain->second) << entry.path;
        } else {
            // A path that release.plain does not hold is taken to be the generated file.
            EXPECT_EQ(text, testing::generated_bytes(entry.size, 7)) << entry.path;
        }
        EXPECT_TRUE(verify_entry(*store, entry)) << entry.path;
    }
}

TEST_F(ReleaseStoreTest, FallbackCopyReadsTheSameBytes) {
    record_packs({"base"});
    auto store = open();
    auto entry = find_entry(store->index, "assets/img/x.png");
    ASSERT_TRUE(entry.has_value());
    ASSERT_NE(entry->fallback, nullptr);
    // The forest1 file is on disk, but only base was recorded, so its group counts as absent.
    EXPECT_FALSE(group_present(*store, store->index.pack_groups[entry->pack]));
    // The end of the range is exclusive: 100 to 200 gives 100 bytes.
    auto bytes = read_entry(*store, *entry->fallback, ByteRange{100, 200});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), std::string(100, 'x'));
    EXPECT_TRUE(verify_entry(*store, *entry->fallback));
    // The entry was added without a version of its own and takes d3 from its folder assets/img,
    // while y.bin carries v4 itself.
    EXPECT_EQ(entry_version(store->index, *entry), "d3");
    EXPECT_EQ(entry_version(store->index, *find_entry(store->index, "maps/m1/y.bin")), "v4");
}

TEST_F(ReleaseStoreTest, PresenceFollowsTheRecordedPacks) {
    record_packs({"base", "forest1"});
    auto store = open();
    EXPECT_EQ(present_groups(*store), std::vector<std::string>{"forest"});
    // Map m1 names forest alone, so the missing sea group does not matter.
    EXPECT_TRUE(map_groups_present(*store, "m1"));
    // A pack is addressed by its position in pack_names, so the name is turned into an index
    // first.
    auto sea = static_cast<std::uint32_t>(
        std::find(store->index.pack_names.begin(), store->index.pack_names.end(), "sea1") -
        store->index.pack_names.begin());
    mark_pack_present(*store, sea);
    EXPECT_EQ(present_groups(*store), (std::vector<std::string>{"forest", "sea"}));
}

TEST_F(ReleaseStoreTest, UnrecordedPacksAreAbsentButStillReadable) {
    auto store = open();
    // One flag for each of the three packs. Without a record none is present, yet the entry below
    // still verifies from the file on disk.
    EXPECT_EQ(pack_present_flags(*store), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(verify_entry(*store, *find_entry(store->index, "ui/a.txt")));
}

} // namespace
} // namespace zarvo
