#pragma once

// Makes state/index hold a usable <id>.json.gz for every shard of the manifest. A present file is
// taken unread unless `check` asks for a test; a missing or damaged one comes from the seed
// content when that holds a valid copy, else from the content base, and is written atomically.
// Check worker thread only; no lock.

#include "patcher/failure.hpp"
#include "patcher/patch_context.hpp"
#include "store/records.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace zarvo {

enum class ShardCheck { Skip, Verify };
enum class Connectivity { Online, Offline };

// The number of shard files written, or: "offline: shard {} is missing or damaged",
// "shard {}: {client error}", the text of `parse_shard`, or a `disk_error_text`.
[[nodiscard]] std::expected<std::uint64_t, Failure> sync_shards(PatchContext const& context,
                                                                std::vector<ShardRef> const& shards,
                                                                ShardCheck check,
                                                                Connectivity connectivity);

} // namespace zarvo
