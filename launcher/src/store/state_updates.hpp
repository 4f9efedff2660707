#pragma once

// The one owner of every load-change-save of the install folder's shared state files,
// state/packstat.json and state/groups.json. The patch run and the background download both
// write them (the background download can still be finishing a pack when a check starts), and
// write_atomic of one target from two threads would share one temporary file, so every update
// goes through here and holds the process-wide state lock around its load, change and save.
//
// Thread rules: any thread. The lock is held only around one load, change and save: never
// while a network transfer or a digest runs, and `change` must not take it again. A caller that
// must keep the files still for a while (the data removal) holds `state_files_lock()` itself.
// With `unless` given, nothing is written when it is set once the lock is held: the background
// download passes HdState::checking, as a check or a data removal owns the state files then.

#include "store/state_files.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

// The process-wide lock of the state files.
std::mutex& state_files_lock();

// Under the lock: loads state/packstat.json (an unreadable file is an empty map), lets `change`
// change it, and saves it when `change` answers true (best effort). Answers the map as changed.
PackStatMap update_packstat(std::filesystem::path const& root,
                            std::function<bool(PackStatMap&)> const& change,
                            std::atomic<bool> const* unless = nullptr);

// Under the lock: writes state/groups.json with write_groups_json (best effort).
void update_groups_json(std::filesystem::path const& root, std::vector<std::string> const& names,
                        std::atomic<bool> const* unless = nullptr);

} // namespace zarvo
