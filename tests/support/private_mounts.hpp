#pragma once

// Mounts that a test makes to build a fault the file system must show (a read-only folder, a
// small full volume). Tests run as root, so a mount is what makes a folder unwritable; each is
// made inside `in_private_mounts`, so that it can never outlive the test.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace zarvo::testing {

// Runs `body` in a child process with a mount namespace of its own and returns the text it
// returned, which comes back through a pipe; "no private mount namespace" where none can be made.
inline std::string in_private_mounts(std::function<std::string()> const& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        return "pipe failed";
    }
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::string text = "no private mount namespace";
        if (::unshare(CLONE_NEWNS) == 0 &&
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            text = body();
        }
        (void)!::write(pipe_ends[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[512];
    ssize_t count = 0;
    while ((count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

// Makes `folder` read-only by binding it onto itself; only inside `in_private_mounts`.
inline bool mount_read_only(std::filesystem::path const& folder) {
    return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) ==
               0;
}

} // namespace zarvo::testing
