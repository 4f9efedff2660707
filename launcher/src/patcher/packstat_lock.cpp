/*
 * Hands out one mutex, constructed thread-safely on first call; a holder must not relock it.
 */
#include "patcher/packstat_lock.hpp"

namespace zarvo {

std::mutex& packstat_lock() {
    static std::mutex lock;
    return lock;
}

} // namespace zarvo
