/*
 * Hashes a growing file on a helper thread that sleeps until the writer reports more bytes,
 * finishes or gives up. The writer's calls change the shared counters and flags under the mutex
 * and then wake the helper, which copies them and reads and hashes with the lock released. The
 * result itself needs no lock, because it is read only after the helper is joined.
 */
#include "store/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "store/sha256.hpp"

#include <cerrno>
#include <span>
#include <vector>

namespace zarvo {
namespace {

constexpr std::size_t read_block = 1 << 20;

} // namespace

FileDigestFollower::FileDigestFollower(std::filesystem::path const& path)
    : result_(std::unexpected(IoError{})) {
    descriptor_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor_.valid()) {
        open_error_ = IoError::from_errno(errno);
        return;
    }
    // Started last, once the descriptor is set. After a failed open there is no thread, so finish
    // has to return the open error before it reaches the join.
    helper_ = std::thread([this] { run(); });
}

FileDigestFollower::~FileDigestFollower() {
    if (helper_.joinable()) {
        {
            // Without the lock, the flag could change between the helper's test and its sleep, and
            // the wake-up would be lost.
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        changed_.notify_all();
        helper_.join();
    }
}

void FileDigestFollower::advance(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // A repeated or smaller report changes nothing, so the limit never moves back.
        if (bytes <= available_) {
            return;
        }
        available_ = bytes;
    }
    changed_.notify_all();
}

std::expected<std::string, IoError> FileDigestFollower::finish() {
    if (open_error_) {
        return std::unexpected(*open_error_);
    }
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    // Waits for the last reads and makes the helper's write of the result visible here. A thread
    // can be joined only once, so a follower that opened its file is finished at most once.
    helper_.join();
    return result_;
}

void FileDigestFollower::run() {
    Sha256 digest;
    if (!digest.valid()) {
        result_ = std::unexpected(IoError::from_errno(ENOMEM));
        return;
    }
    std::vector<std::uint8_t> buffer(read_block);
    std::uint64_t hashed = 0;
    for (;;) {
        std::uint64_t limit = 0;
        bool to_the_end = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return abandoned_ || finishing_ || available_ > hashed; });
            if (abandoned_) {
                return;
            }
            to_the_end = finishing_;
            limit = available_;
        }
        // While the writer works, read only what it has reported; once it is done, read to the
        // end of the file as a whole-file digest does.
        while (to_the_end || hashed < limit) {
            std::size_t wanted = buffer.size();
            // With 1,500,000 bytes reported and 1,048,576 hashed, this asks for 451,424, so bytes
            // the writer has not vouched for stay out of the digest.
            if (!to_the_end && limit - hashed < wanted) {
                wanted = static_cast<std::size_t>(limit - hashed);
            }
            ssize_t const count =
                ::pread(descriptor_.get(), buffer.data(), wanted, static_cast<off_t>(hashed));
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                result_ = std::unexpected(IoError::from_errno(errno));
                return;
            }
            if (count == 0) {
                if (to_the_end) {
                    result_ = digest.finish_hex();
                    return;
                }
                break; // not there yet: wait for the writer
            }
            digest.update(std::span(buffer.data(), static_cast<std::size_t>(count)));
            hashed += static_cast<std::uint64_t>(count);
        }
    }
}

} // namespace zarvo
