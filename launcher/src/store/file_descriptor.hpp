#pragma once

// An owned file descriptor, a write that hands over every byte, and the open-files limit. The
// store, the patcher and the background download write packs and state files through these. Thread
// rules: none of their own; a FileDescriptor has one owner. Errors: the errno of a failed write or
// close, as IoError.

#include "store/io_error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

namespace zarvo {

// Closes the descriptor it owns when it goes, on every path out of a function. A negative value
// means "none".
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
    // Hands the descriptor to the caller, who closes it from now on.
    int release() { return std::exchange(descriptor_, -1); }
    // Closes the one it holds, ignoring the close's result, and takes `descriptor` instead.
    void reset(int descriptor = -1);
    // Closes now and reports the close's own error, which for a written file can be the first
    // sign of a failed write (a late write error on some file systems). Holding none is success.
    std::expected<void, IoError> close();

private:
    int descriptor_ = -1;
};

// Writes all of `bytes` to `descriptor`, again after a signal cuts a write short.
std::expected<void, IoError> write_all(int descriptor, std::string_view bytes);

// Flushes the entries of `folder` (names made, renamed or removed in it) to the disk: a rename
// or a new file is only sure to outlive a power cut once the folder that holds it is flushed,
// as a file's own bytes are once the file is. Opens the folder read-only and fsyncs it; the
// open's or the flush's error otherwise. Blocks for a disk flush: never on the GTK main thread.
std::expected<void, IoError> flush_folder(std::filesystem::path const& folder);

// Opens `path` for reading only when it is a regular file (links followed): a FIFO or a device
// would block the open or the reads, so it is refused with EINVAL without waiting, and a folder
// with EISDIR. Otherwise the open's own error.
std::expected<FileDescriptor, IoError> open_regular_for_reading(char const* path);

// Raises the process's soft limit of open files to its hard limit, so that the usual soft limit
// of 1,024 does not decide how many packs, connections and files can be open. Called once at
// start, before any thread; a refusal leaves the limit as it was.
void raise_open_file_limit();

} // namespace zarvo
