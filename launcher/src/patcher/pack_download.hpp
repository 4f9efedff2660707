#pragma once

// Fetches the packs the patch run found missing: each goes to packs/<name>.part (resumed with a
// ranged GET), is digested, flushed to the disk, and only then renamed to packs/<name>.zop with a
// fresh PackStat. The flush and the rename of one pack run on a helper thread while the next pack
// is transferred; a pass ends only when every pack of it is in place, and a failure there is the
// pass's failure ahead of any later pack's. "download" events at most every 0.25 s and once at the
// end of a pass. Up to four passes over the whole list, with waits of 2, 4 and 6 s taken from the
// context; failures of kind Disk and Mismatch end it at once. Check worker thread only (and its
// one helper).

#include "patcher/failure.hpp"
#include "patcher/patch_context.hpp"
#include "store/records.hpp"

#include <expected>
#include <string>
#include <vector>

namespace zarvo {

// Errors: the `offline_error_text` of "pack {}", "pack {}: HTTP {}", "offline: pack {}: {}" for a
// body that broke off, "pack {}: hash mismatch (deleted, try again)", or a `disk_error_text`.
[[nodiscard]] std::expected<void, Failure> download_packs(PatchContext const& context,
                                                          Top const& manifest,
                                                          std::vector<std::string> const& names);

} // namespace zarvo
