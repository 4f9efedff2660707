#include "store/file_descriptor.hpp"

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
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

} // namespace zarvo
