/*
 * Hashes a file with SHA-256 on a helper thread while its writer may still be adding to it. The
 * constructor opens the file and starts the helper, advance() raises the byte count the helper may
 * read up to, and finish() lets it read to the end and collects the digest. The mutex guards the
 * count and the two flags, while the result is handed over by joining the thread.
 */
#include "hd/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zopack/hex.hpp>

#include <cerrno>
#include <memory>
#include <vector>

namespace zarvo {
namespace {

constexpr std::size_t read_block = 1 << 20;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

FileDigestFollower::FileDigestFollower(std::filesystem::path const& path)
    : result_(std::unexpected(IoError{})) {
    descriptor_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // With no file there is no helper: the error waits for finish(), and the destructor finds
    // nothing to join.
    if (!descriptor_.valid()) {
        open_error_ = IoError::from_errno(errno);
        return;
    }
    helper_ = std::thread([this] { run(); });
}

FileDigestFollower::~FileDigestFollower() {
    if (helper_.joinable()) {
        {
            // Setting the flag under the mutex keeps the helper from missing the wake-up between
            // testing its condition and going to sleep.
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
        // Reports are running totals, not increments; one that is no higher changes nothing, so
        // the limit never moves back.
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
    // The join makes result_ readable without the lock. It also means one call at most, since a
    // joined thread cannot be joined again.
    helper_.join();
    return result_;
}

void FileDigestFollower::run() {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        result_ = std::unexpected(IoError::from_errno(ENOMEM));
        return;
    }
    std::vector<unsigned char> buffer(read_block);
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
            // Copied out so that reading and hashing run without the lock and advance() need not
            // wait for the disk.
            to_the_end = finishing_;
            limit = available_;
        }
        // While the writer works, read only what it has reported; once it is done, read to the
        // end of the file as a whole-file digest does.
        while (to_the_end || hashed < limit) {
            std::size_t wanted = buffer.size();
            // With 1,500,000 bytes reported, the first read asks for 1,048,576 and the next for
            // the remaining 451,424.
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
                    unsigned char digest[EVP_MAX_MD_SIZE];
                    unsigned int length = 0;
                    EVP_DigestFinal_ex(context.get(), digest, &length);
                    result_ = zopack::lower_hex(std::span(digest, length));
                    return;
                }
                break; // not there yet: wait for the writer
            }
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
            hashed += static_cast<std::uint64_t>(count);
        }
    }
}

} // namespace zarvo
