#include "patcher/worker_pool.hpp"

#if !defined(__SANITIZE_THREAD__)
#include <tbb/global_control.h>

#include <cstdlib>
#include <new>
#include <optional>
#endif

namespace zarvo::detail {

#if defined(__SANITIZE_THREAD__)
void join_pool_threads_at_exit() {}
#else
namespace {

std::optional<tbb::task_scheduler_handle>& pool_handle() {
    static std::optional<tbb::task_scheduler_handle> handle;
    return handle;
}

void finalize_pool() {
    // Waits for the pool's threads to end; refused (false) while parallel work still runs on
    // another thread, which then ends with the process as before.
    if (auto& handle = pool_handle()) {
        (void)tbb::finalize(*handle, std::nothrow);
    }
}

} // namespace

void join_pool_threads_at_exit() {
    // OpenSSL registers its exit handler as the program loads (libssl initialises itself then),
    // so this one, registered later, runs before it.
    static bool const registered = [] {
        pool_handle().emplace(tbb::attach{});
        return std::atexit(finalize_pool) == 0;
    }();
    (void)registered;
}
#endif

} // namespace zarvo::detail
