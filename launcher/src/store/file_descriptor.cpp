/*
 * Wraps the raw descriptor calls and turns a failed one into an IoError made from errno. The two
 * functions that open something hold it in a FileDescriptor at once, so their error returns close
 * it too. The write and fsync loops start again when a signal interrupts them.
 */
#include "store/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zarvo {

void FileDescriptor::reset(int descriptor) {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    descriptor_ = descriptor;
}

std::expected<void, IoError> FileDescriptor::close() {
    // Emptied before the system call, so that the destructor cannot close the same number again
    // after a failed close, when it may already belong to another file.
    int const descriptor = std::exchange(descriptor_, -1);
    if (descriptor >= 0 && ::close(descriptor) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

std::expected<void, IoError> write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        // A write may take only part: with 10 bytes offered and 4 taken, the next round offers the
        // last 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, IoError> flush_folder(std::filesystem::path const& folder) {
    // The parent path of a bare file name is empty and means the current folder.
    FileDescriptor descriptor(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.valid()) {
        return std::unexpected(IoError::from_errno(errno));
    }
    while (::fsync(descriptor.get()) != 0) {
        if (errno != EINTR) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
    return {};
}

std::expected<FileDescriptor, IoError> open_regular_for_reading(char const* path) {
    // O_NONBLOCK makes the open of a FIFO return at once; on a regular file it changes nothing.
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        return std::unexpected(IoError::from_errno(errno));
    }
    // Asks the open descriptor, not the path, which could name a different file by now.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(IoError::from_errno(S_ISDIR(status.st_mode) ? EISDIR : EINVAL));
    }
    return file;
}

void raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace zarvo
