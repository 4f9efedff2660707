#pragma once

// Content shipped beside the program (a "content" folder with manifest.json, manifest.json.sig,
// index/ and packs/) is imported into the install folder so that a fresh install downloads only
// what the program does not carry. Packs are hard-linked where the file system allows it and
// copied otherwise, each digested, in parallel on the worker pool, with one "import" event per
// pack from the pool threads. The statistics map is merged and saved (through `update_packstat`) on
// the calling thread once every pack is handled.

#include "base/app_handle.hpp"
#include "patcher/pack_checks.hpp"
#include "patcher/patch_context.hpp"
#include "store/records.hpp"
#include "store/state_files.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace zarvo {

// The first candidate folder whose manifest.json is a regular file: ZO_CONTENT_DIR, then
// "content" under the shell's resource folder, beside the executable, "../../../content" from
// the executable's folder, and beside the file named by APPIMAGE. Never fails.
std::optional<std::filesystem::path> seed_content_dir(AppHandle const& app);

bool seed_pack_exists(std::filesystem::path const& seed_dir, std::string const& name);

// What the pack tasks of one import share. Everything but `done` and `error` is read only while
// the tasks run.
struct SeedImport {
    AppHandle& app;
    std::filesystem::path root;
    std::filesystem::path seed_dir;
    Top const& manifest;
    PackStatMap const& stats;
    std::uint64_t total = 0;
    std::atomic<std::uint64_t> done{0};
    std::mutex error_mutex{};
    std::optional<Failure> error{}; // the last Disk failure of a pack copy, under error_mutex
};

struct PackImportResult {
    std::string name;
    std::optional<PackStat> stat; // present when the install's pack is known good
};

// Copies the seed shards that the install lacks (the first failure ends the import), then
// imports every seed pack. A "disk:" failure of a pack copy is reported after all packs were
// handled and the statistics saved.
[[nodiscard]] std::expected<void, Failure>
import_seed_content(PatchContext const& context, std::filesystem::path const& seed_dir,
                    Top const& seed_manifest);

// One pack task; runs on a pool thread.
PackImportResult import_pack(std::string const& name, PackInfo const& info, SeedImport& shared);

} // namespace zarvo
