#pragma once

// The small checks the patch run and its neighbours share: the two error-text builders (the page
// reads their "disk:" and "offline:" prefixes), the content-URL rule, the quick "is this pack
// still the recorded one" test, the free-space test before a download, and the set and map
// helpers over packs, shards and groups. All run on the caller's thread and hold no lock;
// `pack_unchanged` and `disk_error_text` are also called from pool threads.

#include "net/http_client.hpp"
#include "patcher/failure.hpp"
#include "store/file_facts.hpp"
#include "store/io_error.hpp"
#include "store/records.hpp"
#include "store/state_files.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace zarvo {

struct PatchContext;

using NameSet = std::unordered_set<std::string>;

// "disk: full (<description>)" for ENOSPC and EDQUOT, "disk: not writable (<description>)" for
// EACCES, EPERM and EROFS (both of kind Disk), else the description alone (kind Other). The
// description is the system's message followed by " (os error N)".
[[nodiscard]] Failure disk_failure(IoError error);
[[nodiscard]] Failure disk_failure(std::error_code error);
// The text of `disk_failure`.
std::string disk_error_text(IoError error);
std::string disk_error_text(std::error_code error);

// "offline: <context>: <description>" (kind Offline) when the client failed to connect or timed
// out, else "<context>: <description>" (kind Other).
[[nodiscard]] Failure offline_failure(std::string_view context, net::HttpError const& error);
// The text of `offline_failure`.
std::string offline_error_text(std::string_view context, net::HttpError const& error);

// The base without its trailing "/" characters, one "/", then `path` unchanged.
std::string join_url(std::string_view base, std::string_view path);

// True when `stats` records the current length and last-write time of packs/<name>.zop and that
// length is `expected_size`. Reads metadata only.
bool pack_unchanged(std::filesystem::path const& root, PackStatMap const& stats,
                    std::string const& name, std::uint64_t expected_size);
// The same through a packs folder opened once, for a walk over many packs, or from facts read
// already (nothing: none could be read).
bool pack_unchanged(PackFolder const& packs, PackStatMap const& stats, std::string const& name,
                    std::uint64_t expected_size);
bool pack_unchanged(std::optional<FileFacts> const& facts, PackStatMap const& stats,
                    std::string const& name, std::uint64_t expected_size);

// Fails with "disk: full (needs N MB, M MB free in <root>)" when the volume of `root` has fewer
// than `needed` + 64 MiB bytes free for this user; N is that sum, the space really asked for.
// Skipped when ZO_TEST and ZO_TEST_SKIP_ROOM are both set, and when the free space cannot be
// learned.
[[nodiscard]] std::expected<void, Failure> check_room(std::filesystem::path const& root,
                                                      std::uint64_t needed);
// The comparison and text of `check_room` for a known free byte count.
[[nodiscard]] std::expected<void, Failure>
check_room_with_free(std::filesystem::path const& root, std::uint64_t needed, std::uint64_t free);

// a + b, or the largest u64 when the sum would not fit: byte totals taken from a manifest must
// not wrap, or a room check over them would pass for a need beyond any disk.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The summed PackInfo sizes of the names (each a key of `manifest.packs`), saturating.
std::uint64_t download_total(Top const& manifest, std::vector<std::string> const& names);

// Summed lengths of packs/<name>.part of the names (0 for a missing one), saturating.
std::uint64_t partial_bytes_on_disk(std::vector<std::string> const& names,
                                    std::filesystem::path const& root);

// Every name of `changed` whose pack file's SHA-256 equals its manifest digest leaves the set and
// gets a fresh PackStat in `stats`.
void refresh_pack_stats(NameSet& changed, PatchContext const& context, Top const& manifest,
                        PackStatMap& stats);

// The entries of `stats` whose name is a pack of the manifest.
PackStatMap prune_packstat(PackStatMap stats, Top const& manifest);

// The manifest's packs whose packs/<name>.zop is a regular file.
NameSet existing_pack_files(Top const& manifest, std::filesystem::path const& root);

// "<id>.json.gz" of every shard.
NameSet expected_shard_files(std::vector<ShardRef> const& shards);

// The manifest's groups, in order (duplicates kept), whose packs all pass `pack_unchanged`.
std::vector<std::string> complete_groups(Top const& manifest, std::filesystem::path const& root,
                                         PackStatMap const& stats);
bool group_filter(std::string const& group, Top const& manifest, std::filesystem::path const& root,
                  PackStatMap const& stats);

} // namespace zarvo
