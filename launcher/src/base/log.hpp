#pragma once

// The program's log: plain lines on the standard error stream, each written whole with one
// system call so that lines of different threads never mix. A line that cannot be written is
// dropped. Safe from any thread.

#include <string_view>

namespace zarvo {

// Writes `line` and a line break.
void log_line(std::string_view line);

} // namespace zarvo
