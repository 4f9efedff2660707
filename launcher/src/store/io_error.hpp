#pragma once

// An operating-system I/O error as the store and the patcher pass it up: the errno value (0 for
// errors that are not the system's, such as an unexpected end of file) and its description, which
// ends in " (os error N)" for system errors.

#include <string>

namespace zarvo {

struct IoError {
    int code = 0;
    std::string message;

    // The error of errno value `code`: "<strerror text> (os error <code>)".
    static IoError from_errno(int code);
    // The error of a read that ended before the buffer was full.
    static IoError unexpected_eof();
};

} // namespace zarvo
