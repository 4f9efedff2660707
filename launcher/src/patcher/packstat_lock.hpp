#pragma once

// The one process-wide mutex around every load-change-save of state/packstat.json. The background
// download holds it for each of its updates, and the patch run for each of its own, because the
// background download can still be finishing a pack when a check starts. Hold it only around one
// load, change and save: never while a network transfer or a digest runs.

#include <mutex>

namespace zarvo {

std::mutex& packstat_lock();

} // namespace zarvo
