#pragma once

// The SHA-256 of a file that is being written, computed beside the writer: a helper thread reads
// the file back (from the page cache) from its first byte up to what the writer has reported
// written, so the digest is ready moments after the last byte instead of costing a second pass
// over the whole file. The result is exactly that of `sha256_file` over the finished file: after
// `finish` the follower reads on to the end of the file.
//
// Threads: one writer thread calls `advance` and `finish`; the helper thread is owned by the
// object and joined by `finish` or the destructor (which abandons the digest).

#include "store/file_descriptor.hpp"
#include "store/io_error.hpp"

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zarvo {

class FileDigestFollower {
public:
    // Opens `path` for reading; an open error is kept and returned by `finish`.
    explicit FileDigestFollower(std::filesystem::path const& path);
    ~FileDigestFollower();
    FileDigestFollower(FileDigestFollower const&) = delete;
    FileDigestFollower& operator=(FileDigestFollower const&) = delete;

    // The file now holds at least `bytes` bytes that will not change.
    void advance(std::uint64_t bytes);

    // The writer is done: reads on to the end of the file and returns the 64 lower-case
    // hexadecimal digits, or the first open or read error.
    std::expected<std::string, IoError> finish();

private:
    void run();

    FileDescriptor descriptor_;
    std::optional<IoError> open_error_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t available_ = 0;                // guarded by mutex_
    bool finishing_ = false;                     // guarded by mutex_
    bool abandoned_ = false;                     // guarded by mutex_
    std::expected<std::string, IoError> result_; // written by the helper before it ends
    std::thread helper_;
};

} // namespace zarvo
