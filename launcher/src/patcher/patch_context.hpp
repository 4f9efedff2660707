#pragma once

// What the caller hands to one patch run (and to each of its steps): the shell handle for events
// and the resource folder, the install folder, the content base (trailing "/" allowed) and the
// shared HTTP client, plus the wait between download passes, which tests replace so that no test
// sleeps for real. The context is borrowed for the whole run, on the check worker thread.

#include "base/app_handle.hpp"
#include "net/http_client.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace zarvo {

using PassWait = std::function<void(std::chrono::seconds)>;

inline void sleep_for_real(std::chrono::seconds wait) {
    std::this_thread::sleep_for(wait);
}

struct PatchContext {
    AppHandle& app;
    std::filesystem::path root;
    std::string base;
    net::HttpClient client;
    PassWait wait = sleep_for_real;
};

} // namespace zarvo
