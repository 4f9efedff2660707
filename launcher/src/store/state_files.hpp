#pragma once

// The install folder's state files and the functions that name them:
//   packs/<name>.zop          one enciphered pack per manifest pack
//   packs/<name>.part         a pack download in progress
//   packs/<name>.own          the repair's private copy of a pack while it is being made
//   state/current.bin         the saved signed manifest (saved_manifest.hpp)
//   state/packstat.json       the PackStat map: size and last-write time of packs known good
//   state/groups.json         the names of the background groups held complete
//   state/index/<id>.json.gz  one gzip shard file per ShardRef
// plus the crash-safe write used for every state and settings file, the whole-file digest and
// the quick presence check of packs. Nothing here holds a lock or state: every function may run
// on any thread, but callers serialise writers of one target (two writers would share one
// temporary file); state/packstat.json is guarded by the patcher's process-wide packstat lock.

#include "store/io_error.hpp"
#include "store/records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarvo {

// What was recorded for a pack file whose digest matched its PackInfo::sha256.
struct PackStat {
    std::uint64_t size = 0;      // file size in bytes when recorded
    unsigned __int128 mtime = 0; // last-write time, nanoseconds since 1970-01-01 00:00:00 UTC

    bool operator==(PackStat const&) const = default;
};

// Pack name to PackStat. A plain value owned by whoever loaded it; nothing caches it.
using PackStatMap = std::unordered_map<std::string, PackStat>;

// <root>/packs/<name>.zop
std::filesystem::path pack_path(std::filesystem::path const& root, std::string_view name);
// <root>/packs/<name>.part and <root>/packs/<name>.own: a download in progress, and the repair's
// private copy while it is being made.
std::filesystem::path part_path(std::filesystem::path const& root, std::string_view name);
std::filesystem::path own_path(std::filesystem::path const& root, std::string_view name);
// <root>/state/index/<id>.json.gz
std::filesystem::path shard_index_path(std::filesystem::path const& root, std::string_view id);

// How `write_atomic` names its temporary file. `Shared`: the target with its last extension
// replaced by "tmp" (state/current.bin through state/current.tmp), for targets with one writer.
// `Unique`: the target's stem, the process id and a per-process count, then "tmp"
// (settings.4711.3.tmp), created exclusively, so that two writers of one target never write
// into each other's temporary file; a failed write removes it again.
enum class TemporaryName { Shared, Unique };

// Whether `write_atomic` flushes the folder after its rename. `No` is for a file whose rename a
// power cut may take back without harm (the old content then serves) and that is written on the
// GTK main thread, where no write may wait for the disk twice: the settings.
enum class FolderFlush { Yes, No };

// Creates the target's missing parent folders (each flushed into its own parent), writes `bytes`
// to the temporary file, flushes it to the disk, renames it over the target and flushes the
// folder, so that once it returns the new content outlives a power cut. The first I/O error is
// returned unchanged; a failed write with a shared name leaves the temporary file behind for the
// next write to truncate. Blocks for disk flushes: with FolderFlush::Yes never on the GTK main
// thread.
std::expected<void, IoError> write_atomic(std::filesystem::path const& target,
                                          std::span<std::uint8_t const> bytes,
                                          TemporaryName naming = TemporaryName::Shared,
                                          FolderFlush folder_flush = FolderFlush::Yes);
std::expected<void, IoError> write_atomic(std::filesystem::path const& target,
                                          std::string_view text,
                                          TemporaryName naming = TemporaryName::Shared,
                                          FolderFlush folder_flush = FolderFlush::Yes);

// Creates `folder` and its missing parents, and flushes the parent of each one it made, so that
// the new folders outlive a power cut. The error of a creation or of a flush.
std::expected<void, IoError> create_folders_durably(std::filesystem::path const& folder);

// The same, unless the target already holds exactly `text`: then nothing is written or flushed
// and the result is false (true after a write). A target that cannot be read is written.
std::expected<bool, IoError> write_atomic_if_changed(std::filesystem::path const& target,
                                                     std::string_view text);

// The whole content of a regular file, or the I/O error of its open or of a read; a FIFO, a
// device or a folder is refused at once (EINVAL, EISDIR) instead of blocking the caller. The
// buffer is sized once from the file's length.
std::expected<std::vector<std::uint8_t>, IoError>
read_whole_file(std::filesystem::path const& path);

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in 1 MiB blocks through one
// buffer; the open or read error otherwise. Only a regular file is read, as read_whole_file.
std::expected<std::string, IoError> sha256_file(std::filesystem::path const& path);

// The last-write time of a file in nanoseconds since 1970 at the platform's full resolution
// (links followed), or nothing when the metadata cannot be read or the time lies before 1970.
std::optional<unsigned __int128> file_mtime_ns(std::filesystem::path const& path);

// Reads state/packstat.json: one JSON object whose members are [size, mtime] arrays of exactly
// two non-negative integers (64 and 128 bits), only white space after it. The JSON reader's
// error text otherwise.
std::expected<PackStatMap, std::string> read_packstat_map(std::string_view bytes);
// The compact JSON text of the map (no white space, member order unspecified).
std::string packstat_json(PackStatMap const& stats);

// The map of <root>/state/packstat.json; a missing, unreadable or malformed file gives an empty
// map. Never fails, logs nothing.
PackStatMap load_packstat(std::filesystem::path const& root);
// Writes the map with write_atomic unless the file already holds an equal map; best effort, the
// error is dropped.
void save_packstat(std::filesystem::path const& root, PackStatMap const& stats);
// Writes <root>/state/groups.json as a compact JSON array of the names in the order given
// ("[]" for none) unless it already holds those bytes; best effort, the error is dropped.
void write_groups_json(std::filesystem::path const& root, std::vector<std::string> const& names);

// One flag per name of `names` (every one a key of `packs`): true only when packs/<name>.zop
// exists, its last-write time is not before 1970, `stats` has an entry for the name, and the
// file's size and time equal that entry and the size equals PackInfo::size. One metadata query
// per pack; no content is read.
std::vector<bool> quick_check_packs(std::filesystem::path const& root,
                                    std::vector<std::string> const& names,
                                    std::map<std::string, PackInfo> const& packs,
                                    PackStatMap const& stats);

} // namespace zarvo
