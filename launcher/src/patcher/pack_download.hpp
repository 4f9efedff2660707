#pragma once

// Fetches the packs the patch run found missing: each goes to packs/<name>.part (resumed with a
// ranged GET), is digested, and only then renamed to packs/<name>.zop with a fresh PackStat.
// "download" events at most every 0.25 s and once at the end of a pass. Up to four passes over
// the whole list, with waits of 2, 4 and 6 s taken from the context; failures of kind Disk and
// Mismatch end it at once. Check worker thread only.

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
