/*
 * Checks that a SHA-256 digest comes out the same whether the bytes are hashed at once, in pieces,
 * from a finished file, or by a follower while the file still grows. The follower is told the
 * total length written so far through advance, and finish reads the rest and returns the digest or
 * the error. Generated contents are repeatable, so sha256_file and fixed digests can serve as the
 * reference. The last test drops a follower early and looks for leftover descriptors.
 */
#include "store/file_digest.hpp"

#include "store/sha256.hpp"
#include "store/state_files.hpp"
#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"
#include "support/time_limit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace zarvo::test {
namespace {

using testing::read_file;
using testing::write_file;

// Bytes that differ from one name to the next, for files whose digests must not collide.
std::string pack_bytes(std::string const& name, std::size_t size) {
    std::string bytes(size, '\0');
    // The name alone decides the starting state, so the same name and size give the same bytes on
    // each run. Unsigned arithmetic wraps, which this mixing relies on.
    std::uint32_t state = 2166136261u;
    for (char c : name) {
        state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly: the
        // lowest eight have a period of at most 256.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The span only refers to the text, which must outlive it.
std::span<std::uint8_t const> as_bytes(std::string_view text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

// How many descriptors of this process name `path`.
int descriptors_naming(std::filesystem::path const& path) {
    int count = 0;
    // The links in /proc/self/fd show resolved paths, so symbolic links in the wanted path must be
    // resolved as well. canonical throws if the file does not exist.
    auto const wanted = std::filesystem::canonical(path);
    for (auto const& link : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto const target = std::filesystem::read_symlink(link.path(), error);
        // A descriptor may be closed between listing and reading its link; such an entry is
        // skipped.
        if (!error && target == wanted) {
            ++count;
        }
    }
    return count;
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWholeAndOfTheFile) {
    testing::TempFolder folder;
    std::string const bytes = pack_bytes("pieces", 2'500'000);
    write_file(folder.path() / "file", bytes);
    Sha256 whole;
    whole.update(as_bytes(bytes));
    Sha256 pieces;
    // 77'777 is no multiple of SHA-256's 64-byte block (17 bytes remain), so pieces end inside
    // blocks. After 32 full pieces substr cuts the last one to 11'136 bytes.
    for (std::size_t offset = 0; offset < bytes.size(); offset += 77'777) {
        pieces.update(as_bytes(std::string_view(bytes).substr(offset, 77'777)));
    }
    std::string const digest = whole.finish_hex();
    EXPECT_EQ(pieces.finish_hex(), digest);
    EXPECT_EQ(sha256_file(folder.path() / "file").value(), digest);
    Sha256 empty;
    EXPECT_EQ(empty.finish_hex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileDigestFollowerTest, DigestOfAFileWrittenInStepsEqualsTheWholeFileDigest) {
    testing::TempFolder folder;
    auto const path = folder.path() / "pack.part";
    std::string const prefix = pack_bytes("prefix", 300'000);
    write_file(path, prefix);
    // O_APPEND puts each write after the prefix already in the file, as when a transfer is
    // resumed.
    int const descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(descriptor, 0);
    FileDigestFollower follower(path);
    follower.advance(prefix.size());
    std::string const rest = pack_bytes("rest", 3'000'000);
    std::uint64_t written = prefix.size();
    for (std::size_t offset = 0; offset < rest.size(); offset += 70'000) {
        auto const piece = std::string_view(rest).substr(offset, 70'000);
        ASSERT_EQ(::write(descriptor, piece.data(), piece.size()),
                  static_cast<ssize_t>(piece.size()));
        written += piece.size();
        // Reported only after the write has succeeded, and as the total length, not the size of
        // the piece: the first round passes 370'000.
        follower.advance(written);
    }
    ::close(descriptor);
    auto const digest = follower.finish();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, sha256_file(path).value());
}

TEST(FileDigestFollowerTest, FinishReadsOnToTheEndOfTheFile) {
    testing::TempFolder folder;
    auto const path = folder.path() / "pack.part";
    write_file(path, "abc");
    FileDigestFollower follower(path);
    // Nothing was reported; the whole file still counts.
    EXPECT_EQ(follower.finish().value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileDigestFollowerTest, EmptyFileHasTheDigestOfNoBytes) {
    testing::TempFolder folder;
    auto const path = folder.path() / "empty.part";
    write_file(path, "");
    FileDigestFollower follower(path);
    EXPECT_EQ(follower.finish().value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileDigestFollowerTest, MissingFileGivesTheOpenError) {
    testing::TempFolder folder;
    // Construction does not report the missing file; the error comes out of finish.
    FileDigestFollower follower(folder.path() / "missing.part");
    auto const digest = follower.finish();
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().code, ENOENT);
    EXPECT_EQ(digest.error().message, "No such file or directory (os error 2)");
}

// A stopped transfer drops its follower before it has read the file to its end: the destructor
// must end the helper thread at once and close the file.
TEST(FileDigestFollowerTest, AbandonedFollowerEndsWithoutFinishing) {
    testing::TempFolder folder;
    auto const path = folder.path() / "pack.part";
    auto const bytes = pack_bytes("x", 100'000);
    write_file(path, bytes);
    // The follower lives inside the lambda, so its destructor runs within the time limit. Only
    // 50'000 of the 100'000 bytes were reported and finish is never called.
    EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), "dropping a follower", [&] {
        FileDigestFollower follower(path);
        follower.advance(50'000);
    }));
    // Counted after the follower is gone, so any descriptor still naming the file would be one it
    // left open.
    EXPECT_EQ(descriptors_naming(path), 0);
    EXPECT_EQ(read_file(path), bytes);
}

} // namespace
} // namespace zarvo::test
