/*
 * Compares the digest of a file followed while it is written with a known digest or with one taken
 * over the finished file. A follower starts on a path, hears through advance how many bytes are
 * there, and gives the digest or the open error from finish. The cases cover growth in steps, no
 * reports, no bytes, no file and no finish.
 */
#include "hd/file_digest.hpp"

#include "hd_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace zarvo::test {
namespace {

TEST(FileDigestFollowerTest, DigestOfAFileWrittenInStepsEqualsTheWholeFileDigest) {
    testing::TempFolder folder;
    auto const path = folder.path() / "pack.part";
    std::string const prefix = pack_bytes("prefix", 300'000);
    write_file(path, prefix);
    int const descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(descriptor, 0);
    FileDigestFollower follower(path);
    // advance takes the running total of bytes written, not the size of the latest piece.
    follower.advance(prefix.size());
    std::string const rest = pack_bytes("rest", 3'000'000);
    std::uint64_t written = prefix.size();
    // 3'000'000 bytes make 42 pieces of 70'000 and a last one of 60'000, which substr cuts short.
    for (std::size_t offset = 0; offset < rest.size(); offset += 70'000) {
        auto const piece = std::string_view(rest).substr(offset, 70'000);
        ASSERT_EQ(::write(descriptor, piece.data(), piece.size()),
                  static_cast<ssize_t>(piece.size()));
        written += piece.size();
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
    // The constructor cannot return an error, so the failed open shows up in finish.
    FileDigestFollower follower(folder.path() / "missing.part");
    auto const digest = follower.finish();
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().code, ENOENT);
    EXPECT_EQ(digest.error().message, "No such file or directory (os error 2)");
}

TEST(FileDigestFollowerTest, AbandonedFollowerEndsWithoutFinishing) {
    testing::TempFolder folder;
    auto const path = folder.path() / "pack.part";
    write_file(path, pack_bytes("x", 100'000));
    {
        // The inner scope destroys the follower while the folder still exists, with half the bytes
        // reported and finish never called; a destructor that waited for more would hang here.
        FileDigestFollower follower(path);
        follower.advance(50'000);
    } // a stopped transfer drops it
    SUCCEED();
}

} // namespace
} // namespace zarvo::test
