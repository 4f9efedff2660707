#pragma once

// The background download of the high-detail tier: one pack at a time, every grouped pack that
// the job's store does not hold. It resumes partial downloads (packs/<name>.part), keeps within
// HdState::rate, idles while the player pauses or a check runs, serves the current map's groups
// first, backs off after failures (5, 10, 20 ... 300 s), marks each finished pack present in the
// shared store, records completed groups in state/groups.json and reports "hd" events.
//
// Threads: `hd_download_loop` runs on the one background-download thread (`spawn_hd_thread`);
// the check worker publishes HdState::job first and starts the thread only when it switched
// HdState::running from false to true. The loop clears `running` while it holds the job mutex,
// when its work list is empty for the newest job, and returns; nothing else ends it.
// Log lines: "hd: <error>" after each failed pack, "hd: group <name> complete".

#include "base/app_handle.hpp"
#include "hd/hd_clock.hpp"
#include "hd/hd_state.hpp"
#include "net/http_client.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

class Store;

// Free bytes for this user on the volume that holds `path`; nothing when that cannot be learned.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(std::filesystem::path const&)>;
std::optional<std::uint64_t> volume_free_space(std::filesystem::path const& path);

// What the background-download thread is handed when it starts. `app` outlives the thread (the
// application lives for the whole run). Tests replace the clock and the free-space query.
struct HdContext {
    AppHandle& app;
    net::HttpClient client;
    std::shared_ptr<HdState> hd;
    HdClock* clock = &real_hd_clock();
    FreeSpaceQuery free_space = volume_free_space;
};

// The free space a background pack leaves on the volume besides itself: 256 MiB.
inline constexpr std::uint64_t hd_space_margin = 268'435'456;

// The loop; returns when nothing is left to fetch for the newest job.
void hd_download_loop(HdContext const& context);

// The thread body: runs `hd_download_loop`.
void hd_thread(HdContext const& context);

// Starts `hd_thread` as a detached thread; a thread that cannot be started ends the program with
// "failed to spawn thread".
void spawn_hd_thread(HdContext context);

// Emits one "hd" event: totals over the grouped packs of `store` (present ones plus `extra`
// bytes in flight), `speed` in bytes per second, `group` and `error` (empty for none), and
// HdState::paused. A failed emission is ignored. Any thread.
void emit_hd_progress(HdContext const& context, Store const& store, std::uint64_t extra,
                      double speed, std::string_view group, std::string_view error);

} // namespace zarvo
