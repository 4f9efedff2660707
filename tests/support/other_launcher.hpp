#pragma once

// Stands for a second launcher on the same install folder: it takes the folder's lock file the
// way a second program would (flock conflicts between two opens of one file as between two
// programs), so a test can hold the folder or ask whether anybody holds it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace zarvo::testing {

class OtherLauncher {
public:
    OtherLauncher() = default;
    OtherLauncher(OtherLauncher const&) = delete;
    OtherLauncher& operator=(OtherLauncher const&) = delete;
    ~OtherLauncher() { let_go(); }

    // Takes <install_dir>/state/launcher.lock without waiting; false when somebody holds it.
    bool take(std::filesystem::path const& install_dir) {
        let_go();
        std::filesystem::create_directories(install_dir / "state");
        descriptor_ = ::open((install_dir / "state" / "launcher.lock").c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (descriptor_ >= 0 && ::flock(descriptor_, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        let_go();
        return false;
    }

    void let_go() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }

private:
    int descriptor_ = -1;
};

} // namespace zarvo::testing
