#include "app/install_lock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace zarvo {

std::expected<InstallLock, InstallBusy> InstallLock::take(std::filesystem::path const& install_dir,
                                                          CreateFolder create) {
    std::filesystem::path const state = install_dir / "state";
    std::error_code error;
    if (create == CreateFolder::Yes) {
        std::filesystem::create_directories(state, error);
    } else if (!std::filesystem::is_directory(state, error)) {
        // Every check makes "state" first, so no other launcher works on this folder; and a move
        // or removal must leave a folder without an install as it found it.
        return InstallLock(nullptr);
    }
    auto file = std::make_unique<FileDescriptor>(
        ::open((state / file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file->valid()) {
        return InstallLock(nullptr);
    }
    while (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return std::unexpected(InstallBusy{});
        }
        if (errno != EINTR) {
            return InstallLock(nullptr); // a file system without locks: nothing to hold
        }
    }
    return InstallLock(std::move(file));
}

} // namespace zarvo
