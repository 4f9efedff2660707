#pragma once

// The self-update: once per start, the launcher asks the update endpoint for a newer release of
// itself, and installs it when its signature checks (self_update_service.hpp). On Linux the
// installation returns: the launcher then records that an update waits (`update_installed`),
// waits while a check, a folder move or a data removal runs, and restarts into the new program
// at once, or, while the game window is open, when that window closes.
//
// Log lines: "launcher update: <error>" (no updater, or the release check failed),
// "launcher update: <running> -> <new>", "launcher update: refused / failed: <error>",
// "launcher update: installed <new>". Events: "launcher-update" (the new version) before the
// download, "launcher-update-failed" (the error text). No newer release: no line, no event.

#include "app/launcher.hpp"

#include <cstdint>

namespace zarvo {

// Main thread, once, from the setup step: nothing when ZO_NO_SELF_UPDATE is set (any value, also
// empty), else `self_update` as a task of the run time that nobody waits for.
void start_self_update(Launcher const& launcher);

// The task itself; blocks its thread (the run time's) until it ends or restarts the program.
void self_update(Launcher const& launcher);

// Blocks the calling thread for `milliseconds`.
void sleep_ms(std::uint64_t milliseconds);

} // namespace zarvo
