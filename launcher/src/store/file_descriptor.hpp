#pragma once

// An owned file descriptor, and a write that hands over every byte. The store, the patcher and the
// background download write packs and state files through these.
// Thread rules: none of their own; a FileDescriptor has one owner.
// Errors: the errno of a failed write or close, as IoError.

#include "store/io_error.hpp"

#include <expected>
#include <string_view>

namespace zarvo {

// Closes the descriptor it owns when it goes, on every path out of a function. A negative value
// means "none".
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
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

} // namespace zarvo
