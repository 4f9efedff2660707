#include "store/io_error.hpp"

#include <cstring>

namespace zarvo {

IoError IoError::from_errno(int code) {
    // strerror_r (GNU form) is thread-safe, unlike strerror.
    char buffer[256];
    char const* text = ::strerror_r(code, buffer, sizeof buffer);
    return IoError{code, std::string(text) + " (os error " + std::to_string(code) + ")"};
}

IoError IoError::unexpected_eof() {
    return IoError{0, "unexpected end of file"};
}

} // namespace zarvo
