/*
 * Builds small releases on disk with ContentBuilder and reads them back through zlib,
 * nlohmann-json and the library's own cipher, shard and minisign functions. Files and settings go
 * into the builder first; build then writes a host folder and returns a release that holds both
 * the expected values, such as plain bytes and hashes, and the paths of the written files. The
 * tests compare the two sides, so the content helpers are checked against the library's readers.
 */
#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"

#include <zopack/cipher.hpp>
#include <zopack/minisign.hpp>
#include <zopack/shard.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using zarvo::testing::ContentBuilder;

// Google Test makes a new fixture object for each test, so the tests can reuse names such as
// "host" below root_ without meeting each other's files.
class ContentBuilderTest : public testing::Test {
protected:
    // Has to stay above root_: members are initialised in declaration order, and root_ asks
    // folder_ for its path.
    zarvo::testing::TempFolder folder_;
    // Not there yet: each test builds it.
    fs::path const root_ = folder_.path() / "release";
};

// Window bits of 15 + 16 make zlib expect a gzip header instead of a zlib one. The whole input is
// inflated in one call, so the text has to fit in the 1 MiB buffer; total_out then cuts the buffer
// to the real length.
std::string gunzip(std::string const& bytes) {
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// The file with a fallback is stored in both packs, so "base" holds 5 + 3 + 300 = 308 bytes
// although only 8 were added to it directly. The entries come back sorted by path, which puts
// maps/m1/x.bin first although it was added last.
TEST_F(ContentBuilderTest, WritesPacksShardsManifestAndLatest) {
    ContentBuilder builder;
    builder.add_file("ui/b.txt", "bee", "base");
    builder.add_file("ui/a.txt", "hello", "base",
                     zarvo::testing::FileOptions{}.with_kind("c").with_version("v2"));
    builder.add_file("maps/m1/x.bin", std::string(300, 'x'), "map1",
                     zarvo::testing::FileOptions{}.with_kind("a").with_fallback("base"));
    builder.set_pack_group("map1", "maps");
    builder.manifest().groups = {"maps"};
    builder.manifest().maps = {{"m1", {"maps"}}};
    builder.set_shard_count(2);
    auto const release = builder.build(root_ / "host");

    ASSERT_EQ(release.packs.size(), 2u);
    EXPECT_EQ(release.packs[0].name, "base");
    EXPECT_EQ(release.packs[0].size, 308u);
    EXPECT_EQ(release.packs[1].group, "maps");
    ASSERT_EQ(release.entries.size(), 3u);
    EXPECT_EQ(release.entries[0].path, "maps/m1/x.bin");
    EXPECT_EQ(release.entries[0].fallback_pack, "base");
    EXPECT_EQ(release.entries[0].fallback_hash, release.entries[0].hash);

    for (auto const& entry : release.entries) {
        auto const pack = zarvo::testing::read_file(release.pack_file(entry.pack));
        std::string bytes = pack.substr(entry.offset, entry.size);
        // The keystream depends on the position inside the pack, so a slice cut out of the middle
        // needs its own offset to decipher.
        zopack::apply_pack_keystream(
            zopack::derive_pack_key(entry.pack), entry.offset,
            std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_EQ(bytes, release.plain.at(entry.path));
        // An entry's hash is the first 32 hex digits of the SHA-256 of its plain bytes, while a
        // pack's sha256 below is the full digest of the file as stored, still enciphered.
        EXPECT_EQ(entry.hash, zarvo::testing::sha256_hex(bytes).substr(0, 32));
    }
    for (auto const& pack : release.packs) {
        EXPECT_EQ(
            zarvo::testing::sha256_hex(zarvo::testing::read_file(release.pack_file(pack.name))),
            pack.sha256);
    }
    ASSERT_EQ(release.shards.size(), 2u);
    for (auto const& shard : release.shards) {
        auto const text = gunzip(zarvo::testing::read_file(release.shard_file(shard.id)));
        EXPECT_EQ(text, shard.text);
        // The shard id comes from the uncompressed text, so it doesn't depend on how gzip packed
        // it.
        EXPECT_EQ(zarvo::testing::sha256_hex(text).substr(0, 32), shard.id);
    }
    auto const manifest = nlohmann::json::parse(release.manifest_bytes);
    EXPECT_EQ(manifest["format"], 3);
    EXPECT_EQ(manifest["packs"]["map1"][2], "maps");
    EXPECT_EQ(manifest["shards"].size(), 2u);
    auto const latest = nlohmann::json::parse(release.latest_bytes);
    EXPECT_EQ(latest["seq"], 1);
    EXPECT_EQ(latest["manifest"], "manifest.json");
    EXPECT_NE(release.signature.find("trusted comment: "), std::string::npos);
}

// The array form has no keys, so position alone gives a field its meaning: index 1 is seq and
// index 8 the shard list. With no files added, one shard is still written.
TEST_F(ContentBuilderTest, WritesTheArrayFormInFieldOrder) {
    ContentBuilder builder;
    builder.set_manifest_form(zarvo::testing::ManifestForm::array);
    builder.manifest().seq = 9;
    auto const release = builder.build(root_ / "host");
    auto const manifest = nlohmann::json::parse(release.manifest_bytes);
    ASSERT_TRUE(manifest.is_array());
    ASSERT_EQ(manifest.size(), 11u);
    EXPECT_EQ(manifest[1], 9);
    EXPECT_EQ(manifest[8].size(), 1u); // one (empty) shard
}

// The two layouts differ: an installation keeps its shard index under state/ and joins signature
// and manifest in current.bin, while a seed folder has index/ at its top and a separate signature
// file.
TEST_F(ContentBuilderTest, LaysOutInstallAndSeedFolders) {
    ContentBuilder builder;
    builder.add_file("a", "1", "base");
    auto const release = builder.build(root_ / "host");
    zarvo::testing::install_release(release, root_ / "install");
    zarvo::testing::write_seed_folder(release, root_ / "seed");
    auto const current = zarvo::testing::read_file(root_ / "install" / "state" / "current.bin");
    EXPECT_EQ(current,
              zarvo::testing::current_bin_bytes(release.signature, release.manifest_bytes));
    EXPECT_EQ(current.substr(0, 4), "ZOM2");
    EXPECT_TRUE(fs::exists(root_ / "install" / "packs" / "base.zop"));
    EXPECT_TRUE(
        fs::exists(root_ / "install" / "state" / "index" / (release.shards[0].id + ".json.gz")));
    EXPECT_TRUE(fs::exists(root_ / "seed" / "manifest.json.sig"));
    EXPECT_TRUE(fs::exists(root_ / "seed" / "index" / (release.shards[0].id + ".json.gz")));
    EXPECT_TRUE(fs::exists(root_ / "seed" / "packs" / "base.zop"));
}

TEST_F(ContentBuilderTest, SignsTheManifestAsAsked) {
    using zarvo::testing::SignatureKind;
    auto const key = zarvo::testing::test_public_key_text("dev");
    std::pair<SignatureKind, std::string> const cases[] = {
        {SignatureKind::prehashed, "ok"},
        {SignatureKind::legacy, "Unexpected signature algorithm"},
        {SignatureKind::other_key,
         "The signature was created with a different key than the one provided"},
        {SignatureKind::changed_trusted_comment, "The signature verification failed"},
    };
    // Verification uses the bytes and signature held in the release, with the "dev" key
    // throughout, so just the signature kind changes between rounds.
    for (auto const& [kind, expected] : cases) {
        ContentBuilder builder;
        builder.add_file("a", "1", "base");
        builder.set_signature(kind);
        auto const release = builder.build(root_ / "host");
        auto const& bytes = release.manifest_bytes;
        auto const result = zopack::verify_minisign(
            key, {reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()},
            release.signature);
        EXPECT_EQ(result ? std::string("ok") : result.error(), expected);
    }
}

TEST_F(ContentBuilderTest, LargeReleaseShardsReadBackAsBuilt) {
    auto const release = zarvo::testing::build_large_release(root_ / "host", 1000, 3, 7, 100'000);
    ASSERT_EQ(release.packs.size(), 7u);
    ASSERT_EQ(release.shards.size(), 3u);
    std::vector<zopack::FileEntry> read;
    for (auto const& shard : release.shards) {
        auto const bytes = zarvo::testing::read_file(release.shard_file(shard.id));
        auto entries = zopack::parse_shard(
            shard.id, {reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(entries) << entries.error();
        EXPECT_EQ(entries->size(), shard.entries);
        read.insert(read.end(), entries->begin(), entries->end());
    }
    // Holds only if the shards, joined in release order, give the full entry list in the same
    // order, without gaps or repeats.
    EXPECT_EQ(read, release.entries);
    // A generated file deciphers to the bytes the generator gives again.
    auto const& entry = release.entries[500];
    // Entry 500 has to be the file generated with number 500, so the sorted order must match the
    // generator's numbering.
    std::string bytes =
        zarvo::testing::read_file(release.pack_file(entry.pack)).substr(entry.offset, entry.size);
    zopack::apply_pack_keystream(
        zopack::derive_pack_key(entry.pack), entry.offset,
        std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(bytes, zarvo::testing::generated_bytes(entry.size, 500));
}

// A bare minisign key is 42 bytes, or 56 base64 characters; 152 characters leave room for the
// comment line as well.
TEST(TestPublicKeyTest, IsTheBase64OfTheWholeKeyFile) {
    EXPECT_EQ(zarvo::testing::test_public_key_text("dev").size(), 152u);
    EXPECT_NE(zarvo::testing::test_public_key_text("dev"),
              zarvo::testing::test_public_key_text("other"));
}

} // namespace
