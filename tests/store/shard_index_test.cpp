/*
 * Checks how the shard files named by a manifest are turned into one searchable file index. Each
 * test fills a Top with packs and shard references, writes gzip files under state/index and runs
 * build_file_index on both. A shard has to pass several stages: its file must be readable, its
 * entry count plausible, its text must match its id and parse as a whole, and its entries must
 * name known packs. The tests break one stage at a time and compare the error text, which shows
 * where the build stopped.
 */
#include "store/file_index.hpp"
#include "store/state_files.hpp"

#include "store_test_helpers.hpp"
#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo {
namespace {

std::vector<std::uint8_t> gzip_text(std::string const& text) {
    auto bytes = testing::gzip_bytes(text);
    return {bytes.begin(), bytes.end()};
}

// The id is the first 32 of the 64 hex digits of the SHA-256, taken over the plain text and not
// over the gzip bytes.
std::string shard_id_of(std::string const& text) {
    return testing::sha256_hex(text).substr(0, 32);
}

// Writes the shard file of `text` under <root>/state/index and gives its id.
std::string install_shard(std::filesystem::path const& root, std::string const& text) {
    auto id = shard_id_of(text);
    EXPECT_TRUE(write_atomic(shard_index_path(root, id), gzip_text(text)));
    return id;
}
using ::testing::StartsWith;
using zarvo::testing::TempFolder;

constexpr char hash[] = "00112233445566778899aabbccddeeff";

// One entry as the array a shard holds, with pack, path and version left to the test. Nothing is
// escaped, so the arguments must not contain quotes or backslashes.
std::string entry_json(std::string const& path, std::string const& pack,
                       std::string const& version) {
    return "[\"" + path + "\",\"" + pack + "\",0,1,\"" + hash + "\",\"f\",\"" + version +
           "\",\"\",0,0,\"\"]";
}

class ShardIndexTest : public ::testing::Test {
protected:
    TempFolder root;
    Top top;

    void SetUp() override {
        top.format = 3;
        top.packs["base"] = PackInfo{1, "", ""};
        // A second pack lets a test tell which of two entries for one path was found.
        top.packs["extra"] = PackInfo{1, "", ""};
    }

    // The entry count is what the manifest claims and is not derived from the text, so tests can
    // make the two disagree. The text itself gets its true id and passes the hash check.
    void add_shard(std::string const& text, std::uint32_t entries = 1) {
        top.shards.push_back(ShardRef{install_shard(root.path(), text), entries});
    }
};

// A signed manifest may list any count; the list is sized from the counts, so one that the file
// cannot hold must be refused with a text rather than end the check with an allocation failure.
TEST_F(ShardIndexTest, EntryCountTheShardFileCannotHoldIsRefusedBeforeReserving) {
    std::string const text = "[" + entry_json("ui/a", "base", "") + "]";
    // The count still fits in 32 bits, whose largest value is 4294967295, so it is the comparison
    // with the file that refuses it and not an overflow.
    add_shard(text, 4'000'000'000u);
    // The size named in the error is that of the compressed file on disk.
    auto const size = std::filesystem::file_size(shard_index_path(root.path(), top.shards[0].id));
    auto index = build_file_index(top, root.path());
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(), "shard " + top.shards[0].id +
                                 ": lists 4000000000 entries, more than its " +
                                 std::to_string(size) + " bytes can hold");
}

// The claimed 1000 is passed over in silence: the index holds the one entry that was really read.
TEST_F(ShardIndexTest, EntryCountAboveTheRealCountButWithinTheFileIsOnlyASizeHint) {
    add_shard("[" + entry_json("ui/a", "base", "") + "]", 1000);
    auto index = build_file_index(top, root.path());
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->entries.size(), 1u);
}

TEST_F(ShardIndexTest, LaterShardWinsForTheSamePath) {
    add_shard("[" + entry_json("ui/b", "base", "v1") + "," + entry_json("ui/a", "base", "") + "]",
              2);
    add_shard("[" + entry_json("ui/b", "extra", "v2") + "]");
    add_shard("[]", 0);
    auto index = build_file_index(top, root.path());
    ASSERT_TRUE(index) << index.error();
    // Both entries for ui/b stay in the list, so three remain from the two shards; the lookup is
    // what prefers the later one. The first shard lists ui/b before ui/a, yet ui/a comes out first
    // because the list is ordered by path.
    ASSERT_EQ(index->entries.size(), 3u);
    EXPECT_EQ(index->entries[0].path, "ui/a");
    auto found = find_entry(*index, "ui/b");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pack, 1u);
    EXPECT_EQ(entry_version(*index, *found), "v2");
    EXPECT_EQ(index->manifest, top);
}

TEST_F(ShardIndexTest, MalformedShardReportsItsJsonErrorBeforeAnEntrysUnknownPack) {
    // The first entry names an unknown pack and the text breaks later: the shard is read as a
    // whole first, so its JSON error wins.
    add_shard("[" + entry_json("ui/a", "nowhere", "") + "," + entry_json("ui/b", "base", "") +
                  ",[1]]",
              3);
    auto error = store_tests::error_text(build_file_index(top, root.path()));
    EXPECT_THAT(error, StartsWith("shard " + top.shards[0].id + ": "));
    EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("unknown pack")));
}

// The good entry before the bad one and the good shard after it do not rescue the build. This
// error starts with the entry's path and carries no shard prefix.
TEST_F(ShardIndexTest, UnknownPackOfAWellFormedShardEndsTheBuild) {
    add_shard("[" + entry_json("ui/a", "base", "") + "," + entry_json("ui/b", "nowhere", "") + "]",
              2);
    add_shard("[" + entry_json("ui/c", "base", "") + "]");
    EXPECT_EQ(store_tests::error_text(build_file_index(top, root.path())),
              "ui/b: unknown pack nowhere");
}

TEST_F(ShardIndexTest, EntryCountsOnlySizeTheList) {
    // Claims 0 entries for a shard with two; both are still read.
    add_shard("[" + entry_json("a", "base", "") + "," + entry_json("b", "base", "") + "]", 0);
    auto index = build_file_index(top, root.path());
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->entries.size(), 2u);
}

TEST_F(ShardIndexTest, NoShardsGiveAnEmptyIndex) {
    auto index = build_file_index(top, root.path());
    ASSERT_TRUE(index) << index.error();
    EXPECT_TRUE(index->entries.empty());
    EXPECT_EQ(find_entry(*index, "a"), std::nullopt);
}

TEST_F(ShardIndexTest, MissingShardFileNamesTheIoError) {
    top.shards.push_back(ShardRef{"0123456789abcdef0123456789abcdef", 1});
    EXPECT_EQ(store_tests::error_text(build_file_index(top, root.path())),
              "shard 0123456789abcdef0123456789abcdef: No such file or directory (os error 2)");
}

TEST_F(ShardIndexTest, ShardTextChangedByOneByteIsAHashMismatch) {
    std::string text = "[" + entry_json("a", "base", "") + "]";
    // The id is taken before the text changes. The altered text is still valid JSON with a known
    // pack, so nothing but the hash can refuse it.
    auto id = shard_id_of(text);
    text[text.find("\"a\"") + 1] = 'b';
    ASSERT_TRUE(write_atomic(shard_index_path(root.path(), id), gzip_text(text)));
    top.shards.push_back(ShardRef{id, 1});
    EXPECT_EQ(store_tests::error_text(build_file_index(top, root.path())),
              "shard " + id + ": hash mismatch");
}

// The file is stored under the upper-case name and is therefore found. The comparison with the
// lower-case digest then fails, so letter case is not ignored.
TEST_F(ShardIndexTest, UpperCaseIdNeverMatches) {
    std::string text = "[" + entry_json("a", "base", "") + "]";
    auto id = shard_id_of(text);
    std::string upper = id;
    for (auto& digit : upper) {
        // The detour through unsigned char is needed because toupper is undefined for negative
        // values other than EOF.
        digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
    }
    // An id made of digits alone would be unchanged by the loop and the test would show nothing.
    ASSERT_NE(upper, id);
    ASSERT_TRUE(write_atomic(shard_index_path(root.path(), upper), gzip_text(text)));
    top.shards.push_back(ShardRef{upper, 1});
    EXPECT_EQ(store_tests::error_text(build_file_index(top, root.path())),
              "shard " + upper + ": hash mismatch");
}

TEST_F(ShardIndexTest, EntryErrorsEndTheBuild) {
    add_shard("[" + entry_json("a", "base", "") + "]");
    // The first shard is sound, so the error has to come out of the second one.
    add_shard("[" + entry_json("data/x", "missing", "") + "]");
    EXPECT_EQ(store_tests::error_text(build_file_index(top, root.path())),
              "data/x: unknown pack missing");
}

TEST_F(ShardIndexTest, ShardThatIsAnObjectFails) {
    // An empty object has a correct id and passes the hash check; what refuses it is that a shard
    // must be an array.
    add_shard("{}");
    auto id = top.shards.back().id;
    EXPECT_THAT(store_tests::error_text(build_file_index(top, root.path())),
                StartsWith("shard " + id + ": "));
}

TEST_F(ShardIndexTest, ShardFileThatIsNoGzipFails) {
    std::string id(32, 'a');
    // Plain text without a gzip header. Only the shard prefix is compared, which leaves the
    // wording of the unpacking error open.
    ASSERT_TRUE(write_atomic(shard_index_path(root.path(), id), std::string_view("plain text")));
    top.shards.push_back(ShardRef{id, 1});
    EXPECT_THAT(store_tests::error_text(build_file_index(top, root.path())),
                StartsWith("shard " + id + ": "));
}

} // namespace
} // namespace zarvo
