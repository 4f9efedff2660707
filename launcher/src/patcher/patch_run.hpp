#pragma once

// One check of an install folder against the content host, start to end: folders, the saved or
// shipped manifest, latest.json, a newer signed manifest, the shards, the classification of every
// pack, the download, verify and repair, the file index, the saved manifest, the clean-up of
// stale packs and shards, and the complete background groups. Runs on the check worker thread;
// the caller makes sure only one run exists at a time. When the content host cannot be reached
// and a saved manifest exists, the run goes on offline as long as nothing must be fetched.

#include "patcher/failure.hpp"
#include "patcher/patch_context.hpp"
#include "store/file_index.hpp"
#include "store/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

enum class Repair { No, Yes };

struct PatchOutcome {
    Top manifest;
    FileIndex index;
    std::uint64_t downloaded = 0; // whole sizes of the packs queued for download
    std::uint64_t repaired = 0;   // damaged entries rewritten
    bool offline = false;         // latest.json failed and the saved manifest served
    // Per pack of `index` (its pack_names order): whether the pack is present and unchanged, as
    // this run established it, when nothing the run did afterwards can have changed a pack (no
    // download, no digest, no repair). Lets the check worker open the store without looking at
    // every pack again; empty when the run cannot vouch for it.
    std::optional<std::vector<bool>> verified_present;
};

// The outcome, or the failure whose text the page shows (its "disk:" and "offline:" prefixes
// included).
[[nodiscard]] std::expected<PatchOutcome, Failure> run_patch(PatchContext const& context,
                                                             Repair repair);

} // namespace zarvo
