/*
 * These tests read enciphered packs from a scratch install folder through a Store and compare the
 * result with plain bytes kept in memory. The fixture makes the packs, records them as known good
 * when a test wants them present, and builds index entries whose hashes come from the same plain
 * bytes. A test normally writes its packs first and opens the store afterwards, because presence
 * is judged at opening; tests that write or remove a pack later do so to check what an open store
 * notices. Descriptor counts from /proc/self/fd and the store's open_packs show which packs are
 * held open.
 */
#include "store/store.hpp"

#include "store/state_files.hpp"
#include "store_test_helpers.hpp"
#include "support/process_limits.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zarvo {
namespace {

using store_tests::write_file;
using zarvo::testing::FifoGuard;
using zarvo::testing::ScopedOpenFileLimit;
using zarvo::testing::TempFolder;

// The value at a position is seed + 7 * position + position / 256, cut to a byte. The last term
// keeps one 256-byte block from repeating the one before: with seed 1, position 0 gives 1 and
// position 256 gives 2, so a read that is off by a whole block is noticed.
std::vector<std::uint8_t> plain_bytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t position = 0; position < size; ++position) {
        bytes[position] = static_cast<std::uint8_t>(seed + position * 7 + (position >> 8));
    }
    return bytes;
}

// Keeps the leading hash.size() bytes of the SHA-256 digest, so the hash in an entry is a
// shortened one.
EntryHash hash_of(std::span<std::uint8_t const> bytes) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    EntryHash hash;
    std::copy_n(digest, hash.size(), hash.begin());
    return hash;
}

// How many descriptors of this process name `path`.
int open_descriptors_of(std::filesystem::path const& path) {
    int count = 0;
    // The links under /proc/self/fd show resolved paths, so the wanted path is resolved too.
    // canonical throws when the file does not exist, so the pack must still be on disk when this
    // is called.
    auto wanted = std::filesystem::canonical(path);
    for (auto const& link : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can close between the listing and this call; the error code form skips such
        // a link instead of throwing.
        std::error_code error;
        auto target = std::filesystem::read_symlink(link.path(), error);
        if (!error && target == wanted) {
            ++count;
        }
    }
    return count;
}

// An install folder with four packs: "base" (base tier), "f1" and "f2" (group forest) and "s1"
// (group sea); group "empty" has no pack. Every pack holds its plain bytes enciphered with its
// own key.
class StoreFixture : public ::testing::Test {
protected:
    TempFolder root;
    Top top;
    std::map<std::string, std::vector<std::uint8_t>> plain;

    void SetUp() override {
        top.format = 3;
        // Group numbers in the tests are positions in this list: forest is 0, sea is 1 and empty
        // is 2. The group "nope", used by two maps, is deliberately not in it.
        top.groups = {"forest", "sea", "empty"};
        top.maps = {{"m_forest", {"forest"}},
                    {"m_sea", {"nope", "sea"}},
                    {"m_unknown", {"nope"}},
                    {"m_none", {}}};
        // The seeds run from 1 for "base" to 4 for "s1", so the packs differ and bytes read from
        // the wrong pack do not match.
        std::uint8_t seed = 1;
        for (auto [name, group] : std::initializer_list<std::pair<char const*, char const*>>{
                 {"base", ""}, {"f1", "forest"}, {"f2", "forest"}, {"s1", "sea"}}) {
            auto bytes = plain_bytes(5000, seed++);
            plain[name] = bytes;
            top.packs[name] = PackInfo{bytes.size(), std::string(64, '0'), group};
        }
    }

    // A size of 0 means the whole pack. The cut comes after enciphering, so a pack written with
    // size 100 holds the first 100 bytes of the full enciphered pack.
    void write_pack(std::string const& name, std::size_t size = 0) {
        auto bytes = plain.at(name);
        zopack::apply_pack_keystream(zopack::derive_pack_key(name), 0, bytes);
        bytes.resize(size == 0 ? bytes.size() : size);
        write_file(pack_path(root.path(), name), bytes);
    }

    // Writes the packs and records them as known good, so that they pass the quick check.
    void install(std::vector<std::string> const& names) {
        // Starting from the records already saved lets a second call add packs without losing the
        // earlier ones.
        PackStatMap stats = load_packstat(root.path());
        for (auto const& name : names) {
            write_pack(name);
            auto path = pack_path(root.path(), name);
            // Size and modification time are taken after the write, since writing the pack again
            // would change the time and the record would no longer match.
            stats[name] = PackStat{std::filesystem::file_size(path), *file_mtime_ns(path)};
        }
        save_packstat(root.path(), stats);
    }

    // The index has packs but no file entries; the tests pass hand-made entries straight to
    // read_entry and verify_entry.
    FileIndex index() {
        auto built = build_file_index_from_entries(top, {});
        EXPECT_TRUE(built);
        return std::move(*built);
    }

    std::shared_ptr<Store> open() { return open_store(root.path(), index()); }

    // The pack number is the position of the name in the index's pack_names, so "s1" gets 3. The
    // hash covers the plain bytes, not the enciphered ones, and offset + size must stay within the
    // 5000 bytes of the pack.
    IndexEntry entry(std::string const& pack, std::uint64_t offset, std::uint64_t size) {
        auto names = index().pack_names;
        IndexEntry result;
        result.path = "file";
        result.pack =
            static_cast<std::uint32_t>(std::find(names.begin(), names.end(), pack) - names.begin());
        result.offset = offset;
        result.size = size;
        auto const& bytes = plain.at(pack);
        result.hash = hash_of(std::span(bytes).subspan(offset, size));
        return result;
    }

    std::vector<std::uint8_t> slice(std::string const& pack, std::size_t offset, std::size_t size) {
        auto const& bytes = plain.at(pack);
        return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(offset + size)};
    }
};

TEST_F(StoreFixture, ReadEntryDeciphersWholeEntries) {
    install({"base", "f1"});
    auto store = open();
    // The cases are the whole pack, a read across offset 64, one starting exactly on it, one
    // starting at an odd byte, and the last byte alone. Deciphering must begin at the right place
    // in the keystream for each of them.
    for (auto [offset, size] : std::initializer_list<std::pair<std::size_t, std::size_t>>{
             {0, 5000}, {60, 10}, {64, 128}, {1, 4999}, {4999, 1}}) {
        auto bytes = read_entry(*store, entry("f1", offset, size));
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(*bytes, slice("f1", offset, size)) << offset << "+" << size;
    }
}

TEST_F(StoreFixture, ReadEntryRangesAreRelativeToTheEntry) {
    install({"base"});
    auto store = open();
    auto file = entry("base", 100, 1000);
    // The range counts from the start of the entry and its end is exclusive: 7 to 77 in an entry
    // at offset 100 gives the 70 pack bytes from 107 up to, but not including, 177.
    auto bytes = read_entry(*store, file, ByteRange{7, 77});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes, slice("base", 107, 70));
    auto whole_range = read_entry(*store, file, ByteRange{0, 1000});
    ASSERT_TRUE(whole_range);
    EXPECT_EQ(*whole_range, slice("base", 100, 1000));
}

TEST_F(StoreFixture, EmptyRangeGivesNoBytes) {
    install({"base"});
    auto store = open();
    // Equal start and end inside the entry is a valid request for nothing, not an error.
    auto bytes = read_entry(*store, entry("base", 100, 1000), ByteRange{500, 500});
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->empty());
}

TEST_F(StoreFixture, EmptyEntryStillOpensItsPack) {
    install({"base"});
    auto store = open();
    auto present = read_entry(*store, entry("base", 10, 0));
    ASSERT_TRUE(present);
    EXPECT_TRUE(present->empty());
    // The pack "s1" was never written. A read of zero bytes still has to report that, so it may
    // not succeed early just because there is nothing to read.
    auto missing = read_entry(*store, entry("s1", 10, 0));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(StoreFixture, FailedOpenIsRetriedOnTheNextRead) {
    auto store = open();
    auto file = entry("s1", 0, 50);
    EXPECT_FALSE(read_entry(*store, file));
    // A failed open must leave no trace in open_packs, or the next read would find a useless
    // handle instead of trying the path again.
    EXPECT_TRUE(store->open_packs.empty());
    // The pack appears after the store was opened and is not recorded, so this also shows that
    // reading does not wait for the pack to be marked present.
    write_pack("s1");
    auto bytes = read_entry(*store, file);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes, slice("s1", 0, 50));
}

TEST_F(StoreFixture, ShortPackGivesUnexpectedEndOfFile) {
    // With 100 bytes on disk, an entry at 50 of size 60 would end at 110 and fails, while one of
    // size 50 ends exactly at the end of the file and passes.
    write_pack("f2", 100);
    auto store = open();
    auto bytes = read_entry(*store, entry("f2", 50, 60));
    ASSERT_FALSE(bytes);
    // Code 0 marks an error that did not come from a system call; running out of bytes sets no
    // errno.
    EXPECT_EQ(bytes.error().code, 0);
    EXPECT_EQ(bytes.error().message, IoError::unexpected_eof().message);
    EXPECT_FALSE(verify_entry(*store, entry("f2", 50, 60)));
    EXPECT_TRUE(verify_entry(*store, entry("f2", 50, 50)));
}

TEST_F(StoreFixture, RangeOutsideTheEntryIsRefused) {
    install({"base"});
    auto store = open();
    auto file = entry("base", 0, 100);
    // The ranges are a reversed one, one ending a byte past the 100-byte entry, and an empty one
    // starting past its end. The last shows that being empty does not excuse a range from the
    // bounds check.
    for (auto range : {ByteRange{10, 5}, ByteRange{0, 101}, ByteRange{101, 101}}) {
        auto bytes = read_entry(*store, file, range);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().code, EINVAL);
    }
}

TEST_F(StoreFixture, RangeBeyondTheKeystreamIsRefused) {
    install({"base"});
    auto store = open();
    auto file = entry("base", 0, 1);
    // The entry starts one byte before 2^38 and is two bytes long, so it ends one byte beyond the
    // limit. EINVAL rather than an end-of-file error shows that the range is refused before the
    // short pack matters.
    file.offset = (std::uint64_t{1} << 38) - 1;
    file.size = 2;
    auto near_the_end = read_entry(*store, file);
    ASSERT_FALSE(near_the_end);
    EXPECT_EQ(near_the_end.error().code, EINVAL);
    // Here offset + size wraps around to 1, which would look like a small, valid end if the sum
    // were compared without care for overflow.
    file.offset = ~std::uint64_t{0};
    auto wrapping = read_entry(*store, file);
    ASSERT_FALSE(wrapping);
    EXPECT_EQ(wrapping.error().code, EINVAL);
}

TEST_F(StoreFixture, PackIndexOutsideTheIndexIsRefused) {
    auto store = open();
    auto file = entry("base", 0, 1);
    // The four packs have numbers 0 to 3, so 4 is the first number outside the index.
    file.pack = 4;
    auto bytes = read_entry(*store, file);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().code, EINVAL);
    EXPECT_FALSE(verify_entry(*store, file));
}

TEST_F(StoreFixture, VerifyEntryComparesTheHash) {
    install({"base"});
    auto store = open();
    auto file = entry("base", 33, 3333);
    EXPECT_TRUE(verify_entry(*store, file));
    // One flipped bit in byte 15 must be enough to fail the comparison.
    file.hash[15] ^= 1;
    EXPECT_FALSE(verify_entry(*store, file));
    EXPECT_FALSE(verify_entry(*store, entry("s1", 0, 10))); // pack missing
}

TEST_F(StoreFixture, OpenStoreQuickChecksEveryPack) {
    install({"base", "f1"});
    write_pack("s1"); // on disk but never recorded
    auto store = open();
    // The flags follow the order of pack_names. "s1" counts as absent although its file exists,
    // because a file without a matching record does not pass the quick check.
    EXPECT_EQ(pack_present_flags(*store), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(store->index.pack_names, (std::vector<std::string>{"base", "f1", "f2", "s1"}));
}

TEST_F(StoreFixture, GroupPresence) {
    install({"f1", "f2"});
    auto store = open();
    EXPECT_TRUE(group_present(*store, no_group)); // even though "base" is absent
    EXPECT_TRUE(group_present(*store, 0));        // forest: both packs present
    EXPECT_FALSE(group_present(*store, 1));       // sea: s1 absent
    EXPECT_TRUE(group_present(*store, 2));        // empty: no packs at all
    EXPECT_FALSE(group_present(*store, 3));       // beyond the list
    EXPECT_EQ(present_groups(*store), (std::vector<std::string>{"forest", "empty"}));
}

TEST_F(StoreFixture, MapGroupsPresent) {
    install({"f1", "f2"});
    auto store = open();
    // A group missing from the manifest's list does not hold a map back, so "m_unknown" passes
    // while "m_sea" fails on "sea" alone. Map names are compared with case: "M_SEA" is not a known
    // map, and unknown maps pass.
    EXPECT_TRUE(map_groups_present(*store, "m_forest"));
    EXPECT_FALSE(map_groups_present(*store, "m_sea"));
    EXPECT_TRUE(map_groups_present(*store, "m_unknown"));
    EXPECT_TRUE(map_groups_present(*store, "m_none"));
    EXPECT_TRUE(map_groups_present(*store, "not a map"));
    EXPECT_TRUE(map_groups_present(*store, "M_SEA"));
}

TEST_F(StoreFixture, CompletingTheLastPackOfAGroupMakesItPresent) {
    install({"f1"});
    auto store = open();
    EXPECT_EQ(present_groups(*store), std::vector<std::string>{"empty"});
    // Marking a pack updates the presence of its group at once, whereas writing the flag directly,
    // as below, leaves the group's answer unchanged until refresh_presence recomputes it.
    mark_pack_present(*store, 3); // s1
    EXPECT_TRUE(group_present(*store, 1));
    EXPECT_FALSE(group_present(*store, 0));
    {
        std::unique_lock lock(store->pack_present_mutex);
        store->pack_present[2] = true; // f2, as the background download sets it
    }
    EXPECT_FALSE(group_present(*store, 0)); // not until the refresh
    refresh_presence(*store);
    EXPECT_TRUE(group_present(*store, 0));
    EXPECT_TRUE(map_groups_present(*store, "m_forest"));
    // Manifest order, not the order in which the groups completed.
    EXPECT_EQ(present_groups(*store), (std::vector<std::string>{"forest", "sea", "empty"}));
}

TEST_F(StoreFixture, ConcurrentFirstReadsOpenThePackOnce) {
    install({"f2"});
    auto store = open();
    // Sixteen threads read overlapping parts of a pack that nobody has opened yet. They only count
    // their failures; the checks follow the joins.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int thread = 0; thread < 16; ++thread) {
        threads.emplace_back([&, thread] {
            auto file = entry("f2", static_cast<std::uint64_t>(thread) * 100, 300);
            auto bytes = read_entry(*store, file);
            if (!bytes || *bytes != slice("f2", static_cast<std::size_t>(thread) * 100, 300)) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(store->open_packs.size(), 1u);
    // The map alone could hide a leaked handle, so the process's descriptors are counted too: a
    // thread that lost the race to open the pack must not leave a second one behind.
    EXPECT_EQ(open_descriptors_of(pack_path(root.path(), "f2")), 1);
}

TEST_F(StoreFixture, DroppingTheLastHolderClosesThePacks) {
    install({"base", "f1"});
    auto store = open();
    ASSERT_TRUE(read_entry(*store, entry("base", 0, 10)));
    ASSERT_TRUE(read_entry(*store, entry("f1", 0, 10)));
    // Both pointers share one Store, so the first reset must leave the packs open and the second
    // must close them.
    auto other_holder = store;
    store.reset();
    EXPECT_EQ(open_descriptors_of(pack_path(root.path(), "base")), 1);
    other_holder.reset();
    EXPECT_EQ(open_descriptors_of(pack_path(root.path(), "base")), 0);
    EXPECT_EQ(open_descriptors_of(pack_path(root.path(), "f1")), 0);
}

TEST_F(StoreFixture, OpenHandleKeepsTheFileItOpened) {
    install({"base"});
    auto store = open();
    auto file = entry("base", 0, 64);
    ASSERT_TRUE(read_entry(*store, file));
    // On Linux a removed file stays readable through a descriptor that is already open. Opening
    // the path again would fail, so the second read proves that the first handle is reused.
    std::filesystem::remove(pack_path(root.path(), "base"));
    auto bytes = read_entry(*store, file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, slice("base", 0, 64));
}

TEST_F(StoreFixture, OpeningPastTheLimitClosesTheLeastRecentlyReadPack) {
    install({"base", "f1", "f2"});
    // With a limit of two, the reads go base, f1, base, f2. When f2 needs a place, f1 is the one
    // read longest ago and is closed; reading f1 again then closes base, since f2 was read after
    // it.
    auto store = open_store(root.path(), index(), 2);
    ASSERT_TRUE(read_entry(*store, entry("base", 0, 10)));
    ASSERT_TRUE(read_entry(*store, entry("f1", 0, 10)));
    ASSERT_TRUE(read_entry(*store, entry("base", 10, 10))); // base is now the most recent
    ASSERT_TRUE(read_entry(*store, entry("f2", 0, 10)));
    EXPECT_EQ(store->open_packs.size(), 2u);
    EXPECT_EQ(open_descriptors_of(pack_path(root.path(), "base")), 1);
    EXPECT_EQ(open_descriptors_of(pack_path(root.path(), "f1")), 0);
    EXPECT_EQ(open_descriptors_of(pack_path(root.path(), "f2")), 1);
    // A closed pack opens again on its next read.
    auto again = read_entry(*store, entry("f1", 100, 50));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, slice("f1", 100, 50));
    EXPECT_EQ(open_descriptors_of(pack_path(root.path(), "base")), 0);
}

// A build with more packs than the process may have descriptors reads every one of them.
TEST(StoreOpenFilesTest, ReadsOfMorePacksThanTheOpenFilesLimitAllSucceed) {
    TempFolder root;
    // There are 150 packs more than the store may hold open, and the headroom set below is 40
    // above that limit, so one descriptor per pack would run out.
    constexpr std::size_t pack_count = default_open_pack_limit + 150;
    Top top;
    top.format = 3;
    std::vector<std::uint8_t> plain = plain_bytes(64, 3);
    for (std::size_t number = 0; number < pack_count; ++number) {
        auto name = "p" + std::to_string(1000 + number);
        // The plain bytes are the same for all packs but each is enciphered with its own key, so
        // using another pack's key would give a mismatch.
        auto bytes = plain;
        zopack::apply_pack_keystream(zopack::derive_pack_key(name), 0, bytes);
        write_file(pack_path(root.path(), name), bytes);
        top.packs[name] = PackInfo{bytes.size(), std::string(64, '0'), ""};
    }
    auto built = build_file_index_from_entries(top, {});
    ASSERT_TRUE(built);
    auto store = open_store(root.path(), std::move(*built));

    // Room for the store's bounded set of packs and a little more, not for one per pack.
    auto limit = ScopedOpenFileLimit::with_headroom(default_open_pack_limit + 40);
    std::size_t failures = 0;
    std::string first_error;
    // Packs are visited in the same order twice. As there are more of them than places, a pack has
    // been closed again by the time the second round reaches it.
    for (int round = 0; round < 2; ++round) {
        for (std::uint32_t pack = 0; pack < pack_count; ++pack) {
            // The hash stays at its default: read_entry returns bytes without comparing it, which
            // is the work of verify_entry.
            IndexEntry file;
            file.pack = pack;
            file.offset = 0;
            file.size = plain.size();
            auto bytes = read_entry(*store, file);
            if (!bytes || *bytes != plain) {
                // The message kept is that of the very first failure, and stays empty if that one
                // was wrong bytes rather than an error.
                if (failures++ == 0 && !bytes) {
                    first_error = bytes.error().message;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0u) << first_error;
    EXPECT_LE(store->open_packs.size(), default_open_pack_limit);
}

TEST(StoreOpenFilesTest, RaisingTheOpenFilesLimitLiftsTheSoftLimitToTheHardOne) {
    // Lowering the soft limit first gives the call something to raise even where the process
    // already started at its hard limit.
    auto lowered = ScopedOpenFileLimit::at(512);
    raise_open_file_limit();
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

TEST_F(StoreFixture, FifoAtAPackPathIsRefusedWithoutBlocking) {
    install({"base"});
    // Opening a FIFO for reading normally blocks until a writer appears, so a pack path that turns
    // out to be one could hang a read forever.
    FifoGuard fifo(pack_path(root.path(), "f1"));
    auto store = open();
    // The outer optional tells a read that never finished from one that finished with an error.
    std::optional<std::expected<std::vector<std::uint8_t>, IoError>> read;
    EXPECT_TRUE(fifo.returns_within(std::chrono::seconds(2),
                                    [&] { read = read_entry(*store, entry("f1", 0, 10)); }));
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(*read);
    EXPECT_TRUE(store->open_packs.empty());
}

} // namespace
} // namespace zarvo
