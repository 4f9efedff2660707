/*
 * Checks how manifest data and shards of file records become a searchable index, and how lookups
 * in that index behave. The helpers at the top make a valid record, a two-pack manifest and a
 * built index, so a test states only what differs from them. Build tests cover pack numbering,
 * version interning, hash decoding, fallback records, sorting and the errors that abort a build.
 * The lookups rely on the order the build leaves: paths ascending by byte, equal paths in input
 * order, so that the last of them wins.
 */
#include "store/file_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "store_test_helpers.hpp"

namespace zarvo {
namespace {

// Thirty-two hex digits decode to 16 bytes. The first byte is 0x00 here and 0xff in hash_b, so one
// byte tells which of the two a record holds.
constexpr char hash_a[] = "00112233445566778899aabbccddeeff";
constexpr char hash_b[] = "ffeeddccbbaa99887766554433221100";

FileEntry entry(std::string path, std::string pack = "base", std::string version = "",
                std::string kind = "f") {
    FileEntry file;
    file.path = std::move(path);
    file.pack = std::move(pack);
    file.offset = 7;
    file.size = 11;
    file.hash = hash_a;
    file.kind = std::move(kind);
    file.version = std::move(version);
    return file;
}

// Packs are numbered in name order, which makes base 0 and extra 1; tests compare against those
// numbers directly. base has empty group text and extra belongs to forest, the group at position
// 0.
Top manifest() {
    Top top;
    top.format = 3;
    top.packs["base"] = PackInfo{100, std::string(64, 'a'), ""};
    top.packs["extra"] = PackInfo{100, std::string(64, 'b'), "forest"};
    top.groups = {"forest"};
    return top;
}

// The shards die when this returns and the index leaves by move, so the paths and fallback
// pointers that tests read must survive both. EXPECT is used because ASSERT does not work in a
// function that returns a value.
FileIndex build(std::vector<std::vector<FileEntry>> shards, Top top = manifest()) {
    auto index = build_file_index_from_entries(std::move(top), shards);
    EXPECT_TRUE(index) << index.error();
    return index ? std::move(*index) : FileIndex{};
}

std::string build_error(std::vector<FileEntry> shard, Top top = manifest()) {
    auto index = build_file_index_from_entries(std::move(top), {std::move(shard)});
    EXPECT_FALSE(index);
    return index ? std::string() : index.error();
}

// The packs come out by name, not in the order added. aaa names a group absent from the list and
// base names none, so both get no_group, while extra and zzz get 0, the position of forest. Even
// without entries, versions holds the empty text at slot 0.
TEST(FileIndexTest, PackNamesFollowTheManifestOrderAndGroups) {
    Top top = manifest();
    top.packs["aaa"] = PackInfo{1, "", "unknown"};
    top.packs["zzz"] = PackInfo{1, "", "forest"};
    auto index = build({}, top);
    EXPECT_EQ(index.pack_names, (std::vector<std::string>{"aaa", "base", "extra", "zzz"}));
    EXPECT_EQ(index.pack_groups, (std::vector<std::uint16_t>{no_group, no_group, 0, 0}));
    EXPECT_EQ(index.versions, std::vector<std::string>{""});
    EXPECT_TRUE(index.entries.empty());
    EXPECT_EQ(find_entry(index, "anything"), std::nullopt);
}

// base has empty group text, which would match position 0 of this list, yet it must keep no_group.
// The empty item still takes a place, so forest moves to 1.
TEST(FileIndexTest, EmptyGroupTextIsTheBaseTierEvenWhenListed) {
    Top top = manifest();
    top.groups = {"", "forest"};
    auto index = build({}, top);
    EXPECT_EQ(index.pack_groups, (std::vector<std::uint16_t>{no_group, 1}));
}

// forest stands at 0 and 2, and the pack extra, number 1, must get 2.
TEST(FileIndexTest, GroupListedTwiceTakesItsLastPosition) {
    Top top = manifest();
    top.groups = {"forest", "sea", "forest"};
    auto index = build({}, top);
    EXPECT_EQ(index.pack_groups[1], 2);
}

TEST(FileIndexTest, EntryFieldsAreResolved) {
    auto file = entry("ui/a.png", "extra", "v1", "");
    file.hash = "00112233445566778899AABBCCDDEEFF"; // upper case is accepted
    auto index = build({{file}});
    ASSERT_EQ(index.entries.size(), 1u);
    auto const& resolved = index.entries[0];
    EXPECT_EQ(resolved.path, "ui/a.png");
    EXPECT_EQ(resolved.pack, 1u);
    EXPECT_EQ(resolved.offset, 7u);
    EXPECT_EQ(resolved.size, 11u);
    EXPECT_EQ(resolved.hash, (EntryHash{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                        0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    EXPECT_EQ(resolved.kind, 'u');
    EXPECT_EQ(index.versions, (std::vector<std::string>{"", "v1"}));
    EXPECT_EQ(resolved.version, 1u);
    EXPECT_EQ(resolved.fallback, nullptr);
}

// Slots are given in order of first appearance across shards: v2 gets 1, the empty text already
// has 0, v1 gets 2, and v2 in the second shard reuses 1.
TEST(FileIndexTest, VersionTextsAreInternedOnce) {
    auto index =
        build({{entry("a", "base", "v2"), entry("b", "base", ""), entry("c", "base", "v1")},
               {entry("d", "base", "v2")}});
    EXPECT_EQ(index.versions, (std::vector<std::string>{"", "v2", "v1"}));
    EXPECT_EQ(index.entries[0].version, 1u);
    EXPECT_EQ(index.entries[1].version, 0u);
    EXPECT_EQ(index.entries[2].version, 2u);
    EXPECT_EQ(index.entries[3].version, 1u);
}

// A fallback has its own pack, offset, size and hash, but an empty path; version and kind come
// from the entry that owns it. Its own fallback is null, so a chain ends after one step.
TEST(FileIndexTest, FallbackRecordCopiesOwnerVersionAndKind) {
    auto file = entry("maps/m1.bin", "extra", "v3", "c");
    file.fallback_pack = "base";
    file.fallback_offset = 500;
    file.fallback_size = 12;
    file.fallback_hash = hash_b;
    auto index = build({{file}});
    auto found = find_entry(index, "maps/m1.bin");
    ASSERT_TRUE(found.has_value());
    ASSERT_NE(found->fallback, nullptr);
    auto const& fallback = *found->fallback;
    EXPECT_EQ(fallback.path, "");
    EXPECT_EQ(fallback.pack, 0u);
    EXPECT_EQ(fallback.offset, 500u);
    EXPECT_EQ(fallback.size, 12u);
    EXPECT_EQ(fallback.hash[0], 0xff);
    EXPECT_EQ(fallback.version, found->version);
    EXPECT_EQ(fallback.kind, 'c');
    EXPECT_EQ(fallback.fallback, nullptr);

    // An entry borrows its fallback record from the index: every lookup gives the same one.
    IndexEntry copy = *found;
    EXPECT_EQ(copy, *found);
    EXPECT_EQ(find_entry(index, "maps/m1.bin")->fallback, found->fallback);
}

// The empty pack name alone decides that there is no fallback, so the unreadable hash is not
// decoded and cannot fail the build.
TEST(FileIndexTest, EmptyFallbackPackIgnoresTheFallbackFields) {
    auto file = entry("a");
    file.fallback_hash = "not hex at all";
    file.fallback_size = 99;
    auto index = build({{file}});
    EXPECT_EQ(index.entries[0].fallback, nullptr);
}

struct BadEntryCase {
    char const* name;
    void (*change)(FileEntry&);
    char const* error;
};

class FileIndexErrorTest : public ::testing::TestWithParam<BadEntryCase> {};

// A good record goes first, to show that one bad record gives an error instead of a partial index.
// The message starts with the path of the bad record.
TEST_P(FileIndexErrorTest, FailsTheWholeBuild) {
    auto bad = entry("data/x.bin");
    GetParam().change(bad);
    EXPECT_EQ(build_error({entry("data/a.bin"), bad}), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FileIndexErrorTest,
    ::testing::Values(
        BadEntryCase{"UnknownPack", [](FileEntry& e) { e.pack = "nope"; },
                     "data/x.bin: unknown pack nope"},
        BadEntryCase{"HashOf31Digits", [](FileEntry& e) { e.hash.pop_back(); },
                     "data/x.bin: bad hash"},
        BadEntryCase{"HashOf33Digits", [](FileEntry& e) { e.hash += "0"; }, "data/x.bin: bad hash"},
        BadEntryCase{"HashWithG", [](FileEntry& e) { e.hash[5] = 'g'; }, "data/x.bin: bad hash"},
        BadEntryCase{"UnknownFallbackPack",
                     [](FileEntry& e) {
                         e.fallback_pack = "gone";
                         e.fallback_hash = hash_b;
                     },
                     "data/x.bin: unknown pack gone"},
        BadEntryCase{"BadFallbackHash",
                     [](FileEntry& e) {
                         e.fallback_pack = "extra";
                         e.fallback_hash = "xyz";
                     },
                     "data/x.bin: bad hash"},
        BadEntryCase{"PackCheckedBeforeHash",
                     [](FileEntry& e) {
                         // Both fields are wrong, and the expected message shows that the pack is
                         // looked up before the hash is decoded.
                         e.pack = "nope";
                         e.hash = "";
                     },
                     "data/x.bin: unknown pack nope"}),
    [](auto const& info) { return std::string(info.param.name); });

// Bytes compare as unsigned: B (0x42) precedes a (0x61), a precedes a/b as its prefix, and 0xc3
// follows all ASCII. Signed comparison would put the last path first. The two b records come from
// different shards and must stay in shard order.
TEST(FileIndexTest, UnsortedEntriesAreSortedByteWiseAndStably) {
    auto first = entry("b", "base", "first");
    auto second = entry("b", "base", "second");
    auto index = build(
        {{entry("c"), first, entry("a/b"), entry("\xc3\xa9"), entry("a")}, {second, entry("B")}});
    std::vector<std::string> paths;
    for (auto const& resolved : index.entries) {
        paths.emplace_back(resolved.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a/b", "b", "b", "c", "\xc3\xa9"}));
    EXPECT_EQ(index.versions[index.entries[3].version], "first");
    EXPECT_EQ(index.versions[index.entries[4].version], "second");
}

TEST(FileIndexTest, LargeUnsortedBuildMergesItsRunsStably) {
    // Three shards (an odd number of runs), each in order, interleaved with each other, more
    // than 20 entries in all; every shard also lists "shared", tagged with its shard number.
    std::vector<std::vector<FileEntry>> shards(3);
    for (int shard = 0; shard < 3; ++shard) {
        for (int item = 0; item < 12; ++item) {
            char path[16];
            std::snprintf(path, sizeof path, "p%03d", item * 3 + shard);
            shards[shard].push_back(entry(path));
        }
        shards[shard].push_back(entry("shared", "base", "shard" + std::to_string(shard)));
        shards[shard].push_back(entry("z" + std::to_string(2 - shard)));
    }
    // Lands after p013 and repeats the p000 of shard 0. Coming later in the input, it must win the
    // lookup.
    shards[1].insert(shards[1].begin() + 5, entry("p000", "base", "late")); // a run break inside
    auto index = build(std::move(shards));
    ASSERT_EQ(index.entries.size(), 43u);
    EXPECT_TRUE(std::is_sorted(
        index.entries.begin(), index.entries.end(),
        [](IndexEntry const& left, IndexEntry const& right) { return left.path < right.path; }));
    EXPECT_EQ(entry_version(index, *find_entry(index, "shared")), "shard2");
    EXPECT_EQ(entry_version(index, *find_entry(index, "p000")), "late");
    std::vector<std::string> shared_order;
    for (auto const& resolved : index.entries) {
        if (resolved.path == "shared") {
            shared_order.push_back(index.versions[resolved.version]);
        }
    }
    EXPECT_EQ(shared_order, (std::vector<std::string>{"shard0", "shard1", "shard2"}));
    for (int number = 0; number < 36; ++number) {
        char path[16];
        std::snprintf(path, sizeof path, "p%03d", number);
        EXPECT_NE(find_entry(index, path), std::nullopt) << path;
    }
}

TEST(FindEntryTest, LaterShardWinsForTheSamePath) {
    auto index = build({{entry("same", "base", "old")}, {entry("same", "extra", "new")}});
    auto found = find_entry(index, "same");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pack, 1u);
    EXPECT_EQ(entry_version(index, *found), "new");
}

TEST(FindEntryTest, LaterEntryOfOneShardWins) {
    auto index = build({{entry("a"), entry("same", "base", "one"), entry("same", "base", "two")}});
    EXPECT_EQ(entry_version(index, *find_entry(index, "same")), "two");
}

// Misses are placed around the stored paths: UI/a and the empty path sort before them, zz after
// them, and ui/bb between two of them. A search that returned the nearest neighbour without
// comparing it would fail here.
TEST(FindEntryTest, ExactBytesOnly) {
    auto index = build({{entry("ui/a"), entry("ui/b"), entry("ui/c")}});
    EXPECT_NE(find_entry(index, "ui/a"), std::nullopt);
    EXPECT_NE(find_entry(index, "ui/c"), std::nullopt);
    EXPECT_EQ(find_entry(index, "ui/"), std::nullopt);
    EXPECT_EQ(find_entry(index, "ui/bb"), std::nullopt);
    EXPECT_EQ(find_entry(index, "UI/a"), std::nullopt);
    EXPECT_EQ(find_entry(index, ""), std::nullopt);
    EXPECT_EQ(find_entry(index, "zz"), std::nullopt);
    EXPECT_EQ(find_entry(index, "a"), std::nullopt);
}

TEST(FileIndexTest, ValuesBeyondThirtyTwoBitsSurviveInOrderAndAfterASort) {
    // Offsets and sizes of 4 GiB and more, and a size of exactly 2^32 - 1, each with a fallback
    // on some entries: whether the build sorts or not, every value stays with its own path.
    constexpr std::uint64_t big = std::uint64_t{1} << 40;
    auto file = [&](std::string path, std::uint64_t offset, std::uint64_t size, bool fallback) {
        auto made = entry(std::move(path));
        made.offset = offset;
        made.size = size;
        if (fallback) {
            made.fallback_pack = "extra";
            // The added 1 keeps fallback values distinct from the owner's. For c, offset
            // 0xFFFFFFFF gives a fallback offset of 0x100000000, which no longer fits in 32 bits.
            made.fallback_offset = offset + 1;
            made.fallback_size = size + 1;
            made.fallback_hash = hash_b;
        }
        return made;
    };
    std::vector<FileEntry> files = {
        file("a", big, big + 3, true),
        file("b", 5, 0xFFFFFFFFu, false),
        file("c", 0xFFFFFFFFu, 0xFFFFFFFEu, true),
        file("d", 1, big * 7, true),
        file("e", big * 9, 2, false),
    };
    // The first pass gives paths in order, the second gives e to a and so requires sorting.
    // Expected values come from files, which neither pass changes.
    for (bool reversed : {false, true}) {
        auto shard = files;
        if (reversed) {
            std::reverse(shard.begin(), shard.end());
        }
        auto index = build({shard});
        ASSERT_EQ(index.entries.size(), files.size());
        for (auto const& expected : files) {
            auto found = find_entry(index, expected.path);
            ASSERT_TRUE(found.has_value()) << expected.path;
            EXPECT_EQ(found->offset, expected.offset) << expected.path;
            EXPECT_EQ(found->size, expected.size) << expected.path;
            if (expected.fallback_pack.empty()) {
                EXPECT_EQ(found->fallback, nullptr) << expected.path;
            } else {
                ASSERT_NE(found->fallback, nullptr) << expected.path;
                EXPECT_EQ(found->fallback->offset, expected.offset + 1) << expected.path;
                EXPECT_EQ(found->fallback->size, expected.size + 1) << expected.path;
                EXPECT_EQ(found->fallback->pack, 1u) << expected.path;
            }
        }
    }
}

TEST(FileIndexTest, EveryEntryKeepsItsOwnPackVersionAndKind) {
    // Entries that share some traits and differ in others, interleaved so that the build sorts.
    std::vector<FileEntry> shard;
    for (int item = 0; item < 60; ++item) {
        char path[16];
        // 37 and 60 share no factor, so the 60 paths are distinct but out of order: 0, 37, 14, 51
        // and so on.
        std::snprintf(path, sizeof path, "f%03d", (item * 37) % 60);
        // Pack repeats after 2 records, version after 7 and kind after 4, so a full combination
        // repeats after 28: records 0 and 28 both have base, v0 and a.
        auto made = entry(path, item % 2 == 0 ? "base" : "extra", "v" + std::to_string(item % 7),
                          std::string(1, "acpx"[item % 4]));
        shard.push_back(made);
    }
    auto index = build({shard});
    for (auto const& expected : shard) {
        auto found = find_entry(index, expected.path);
        ASSERT_TRUE(found.has_value()) << expected.path;
        EXPECT_EQ(index.pack_names[found->pack], expected.pack) << expected.path;
        // Reads the version table directly, because entry_version would take the text for kind a
        // from the manifest dirs.
        EXPECT_EQ(index.versions[found->version], expected.version) << expected.path;
        EXPECT_EQ(found->kind, expected.kind.front()) << expected.path;
    }
}

TEST(FindEntryTest, LargeIndexAgreesWithAPlainScanAcrossBlockBoundaries) {
    // Runs of equal paths of every length from 1 to 40 straddle the sampled blocks; every path,
    // every gap between paths and both ends must give what a scan for the last equal path gives.
    std::vector<FileEntry> shard;
    for (int group = 0; group < 40; ++group) {
        char path[16];
        std::snprintf(path, sizeof path, "d/%03d", group * 2);
        for (int copy = 0; copy <= group; ++copy) {
            shard.push_back(entry(path, "base", "v" + std::to_string(copy)));
        }
    }
    auto index = build({std::move(shard)});
    ASSERT_GT(index.entries.size(), 16u * 40u);
    for (int number = -1; number <= 81; ++number) {
        char path[16];
        // Number -1 prints as d/-01, which sorts before d/000 because the minus sign is below the
        // digits. Odd numbers fall between stored paths, and 79 to 81 lie beyond the last one,
        // d/078.
        std::snprintf(path, sizeof path, "d/%03d", number);
        std::optional<IndexEntry> expected;
        for (auto const& candidate : index.entries) {
            if (candidate.path == path) {
                expected = candidate;
            }
        }
        EXPECT_EQ(find_entry(index, path), expected) << path;
    }
    EXPECT_EQ(find_entry(index, "d/"), std::nullopt);
    EXPECT_EQ(find_entry(index, "e"), std::nullopt);
}

// For kind a, the version is the dirs value under the first two path components, or empty text
// when there is none; the record's own version is not used. assets/img/deep/x.png looks up
// assets/img and gives d7, while root.png has one component and looks itself up.
TEST(EntryVersionTest, KindADirsValueOfTheFirstTwoComponents) {
    Top top = manifest();
    top.dirs["assets/img"] = "d7";
    top.dirs["root.png"] = "r1";
    top.dirs["solo"] = "never";
    auto index = build(
        {{entry("assets/img/deep/x.png", "base", "own", "a"), entry("root.png", "base", "own", "a"),
          entry("solo/x.png", "base", "own", "a"), entry("assets/img/y.png", "base", "own", "f")}},
        top);
    EXPECT_EQ(entry_version(index, *find_entry(index, "assets/img/deep/x.png")), "d7");
    EXPECT_EQ(entry_version(index, *find_entry(index, "root.png")), "r1");
    EXPECT_EQ(entry_version(index, *find_entry(index, "solo/x.png")), "");
    EXPECT_EQ(entry_version(index, *find_entry(index, "assets/img/y.png")), "own");
}

// The text is cut before the second slash, and kept whole if there is none. Slashes are counted,
// not names: a//b gives a/, and /a/b gives /a because its leading slash counts as the first.
TEST(TwoComponentPrefixTest, Cases) {
    EXPECT_EQ(two_component_prefix("a/b/c/d"), "a/b");
    EXPECT_EQ(two_component_prefix("a/b/c"), "a/b");
    EXPECT_EQ(two_component_prefix("a/b"), "a/b");
    EXPECT_EQ(two_component_prefix("a"), "a");
    EXPECT_EQ(two_component_prefix(""), "");
    EXPECT_EQ(two_component_prefix("a//b"), "a/");
    EXPECT_EQ(two_component_prefix("/a/b"), "/a");
}

} // namespace
} // namespace zarvo
