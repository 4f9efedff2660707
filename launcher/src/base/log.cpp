/*
 * Joins line and break in one buffer so that one write can carry both; an interrupted call is
 * repeated, and a partial write resumes behind the bytes already out.
 */
#include "base/log.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace zarvo {

void log_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t const result = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return;
        }
        written += static_cast<std::size_t>(result);
    }
}

} // namespace zarvo
