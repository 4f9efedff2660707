#pragma once

// An exclusive hold on an install folder across programs: a flock on
// <install folder>/state/launcher.lock, held for the life of a check, a folder move or a data
// removal. Without a session bus no second start is handed over to the first, and two launchers
// would patch one folder at once; the second now finds the lock taken and refuses ("busy"; a
// check answers false).
//
// Threads: a lock has one owner; hand it to the thread that does the work. It is let go when the
// object goes (or `release` is called), and by the system when the program ends.

#include "store/file_descriptor.hpp"

#include <expected>
#include <filesystem>
#include <memory>

namespace zarvo {

enum class CreateFolder {
    Yes, // make the install folder and its "state" when missing (a check makes them anyway)
    No,  // lock only where "state" exists (a move or a removal leaves other folders as they are)
};

// Another holder has the install folder's lock.
struct InstallBusy {};

class InstallLock {
public:
    // The lock file's name in the install folder's "state".
    static constexpr char const* file_name = "launcher.lock";

    // Takes the lock without waiting. Fails only when another holder has it; a lock file that
    // cannot be made (a folder that cannot be written, no "state" with CreateFolder::No) gives a
    // lock that holds nothing: the work then meets the folder's own error.
    static std::expected<InstallLock, InstallBusy> take(std::filesystem::path const& install_dir,
                                                        CreateFolder create);

    bool holds() const { return file_ && file_->valid(); }
    void release() { file_.reset(); }

private:
    explicit InstallLock(std::unique_ptr<FileDescriptor> file) : file_(std::move(file)) {}
    std::unique_ptr<FileDescriptor> file_;
};

} // namespace zarvo
