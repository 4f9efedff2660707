#pragma once

// A check of the install folder: the `check` command claims the busy flag, drops the open store,
// makes the background download idle and starts one detached worker, `run_check_thread`. The
// worker runs the patch run, opens the updated folder as a new Store and publishes it, hands it
// to the background download after an online run (starting that thread when none runs), clears
// the flags and only then sends the final "patch" event ("ready" with the run summary, or
// "error" with the run's text), so a page that sees "ready" may play at once.
//
// Log lines: "patch: ready build <build> seq <seq> <summary>", "patch: error <text>".
// A thread that cannot be started ends the program with "failed to spawn thread".

#include "app/install_lock.hpp"
#include "app/launcher.hpp"
#include "patcher/patch_run.hpp"

#include <string>

namespace zarvo {

// Any thread (the main thread for the command). True when a check was started; false when a
// check, a folder move or a data removal already runs, here or in another launcher that holds the
// install folder's lock (install_lock.hpp). Repair::No becomes Repair::Yes when ZO_TEST and
// ZO_REPAIR are both set.
bool check(Launcher const& launcher, Repair repair);

// The check worker's body, on its own thread; `check` starts it with the install folder's lock,
// which it holds until the check has ended, and with its hold of the busy flag, which it gives
// back before the final event (and on every way out). Results reach the program through
// AppState::store, HdState::job, the background-download thread and the "patch" event.
void run_check_thread(Launcher const& launcher, Repair repair, InstallLock lock, BusyClaim claim);

// The content base: ZO_PATCH_BASE unchanged when it is set (even empty), else the built-in one.
std::string content_base();

} // namespace zarvo
