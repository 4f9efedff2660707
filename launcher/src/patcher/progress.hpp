#pragma once

// The payloads of the "patch" and "hd" events and their JSON texts: one compact object, keys in
// the order of the fields below, texts escaped (invalid UTF-8 replaced), a speed that is not
// finite written as null. Pure functions, any thread. `emit_patch_progress` hands one payload to
// every window through the shell and ignores the outcome.

#include "base/app_handle.hpp"

#include <cstdint>
#include <string>

namespace zarvo {

struct PatchProgress {
    std::string phase; // "query", "import", "download", "verify", "repair", "ready" or "error"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double speed = 0.0; // bytes per second
    std::string build;
    std::uint64_t seq = 0;
    std::uint64_t files = 0; // damaged entries, in "repair" only
    std::string msg;         // the run summary in "ready", the error text in "error"
};

struct HdProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double speed = 0.0;
    std::uint64_t groups = 0;
    std::uint64_t complete = 0;
    std::string group;
    bool paused = false;
    bool finished = false;
    std::string error;
};

// What the "ready" event's msg reports about one successful run.
struct RunSummary {
    std::uint64_t downloaded = 0;
    std::uint64_t repaired = 0;
    bool offline = false;
    std::uint64_t ms = 0;
    std::uint64_t files = 0;
};

std::string serialize_patch_progress(PatchProgress const& progress);
std::string serialize_hd_progress(HdProgress const& progress);
std::string serialize_run_summary(RunSummary const& summary);

// Emits "patch" with `progress`; safe from any thread (the shell's emit is).
void emit_patch_progress(AppHandle& app, PatchProgress const& progress);

} // namespace zarvo
