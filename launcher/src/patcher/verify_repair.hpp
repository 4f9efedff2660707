#pragma once

// Checks every file stored in a set of packs against its shard digest, on every pool thread at
// once ("verify" events at most every 200 ms), and rewrites each damaged file in place from a
// ranged GET of its pack ("repair" events). A pack is given a private copy before its first write
// so that a hard link to the shipped content is never written through. Every repaired file is
// checked again through a fresh store, and the PackStat of each pack of the set is refreshed.
// Called on the check worker thread; only the check runs on the pool.

#include "patcher/pack_checks.hpp"
#include "patcher/patch_context.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

namespace zarvo {

// One unit of checking: a file's own entry or its fallback copy, under the file's path.
struct VerifyItem {
    std::string path;
    IndexEntry entry;
};

// What the pool threads share during the check.
struct VerifyProgress {
    AppHandle& app;
    Store const& store;
    Top const& manifest;
    std::uint64_t total = 0;
    std::atomic<std::uint64_t> done{0};
    std::chrono::steady_clock::time_point start{};
    std::mutex event_mutex{}; // only ever tried: a thread that finds it held emits nothing
    std::chrono::steady_clock::time_point last_event{}; // under event_mutex
};

// The damaged count, or the first failure's text: a `make_private_copy` or `disk_error_text`
// text, an index or store text, the `offline_error_text` of "repair {path}", "repair {}: HTTP {}",
// "repair {}: short read", or "{} is still damaged after repair".
[[nodiscard]] std::expected<std::uint64_t, Failure>
verify_and_repair(PatchContext const& context, Top const& manifest, NameSet const& packs);

// True when the item is damaged. Runs on pool threads.
bool verify_entry_step(VerifyItem const& item, VerifyProgress& progress);

// Replaces packs/<name>.zop by a copy of its own (through packs/<name>.own), once per name per
// call; nothing for a missing pack. Error: "pack {}: {I/O error}".
[[nodiscard]] std::expected<void, Failure> make_private_copy(std::filesystem::path const& root,
                                                             std::string const& name,
                                                             NameSet& private_copies);

} // namespace zarvo
