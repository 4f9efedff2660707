#pragma once

// The file index of one build: every FileEntry of the manifest's shards, resolved against the
// manifest (pack indexes, group indexes, decoded hashes, interned version tags) and sorted by
// path for bisection. Built once by the patch run or the repair, then owned by the Store and
// read-only: the lookups may run on any number of threads at once.

#include "store/records.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The group index of a pack of the base tier.
inline constexpr std::uint16_t no_group = 0xFFFF;

using EntryHash = std::array<std::uint8_t, 16>;

// One file of the build. A fallback record has an empty path, the copy's pack, offset, size and
// hash, its owner's version and kind, and no fallback of its own. Copies copy the fallback.
struct IndexEntry {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    EntryHash hash{};                     // first 16 bytes of the SHA-256 of the plain bytes
    std::unique_ptr<IndexEntry> fallback; // another copy of the bytes in another pack
    std::uint32_t pack = 0;               // index into FileIndex::pack_names
    std::uint32_t version = 0;            // index into FileIndex::versions
    char kind = 'u';                      // first byte of FileEntry::kind, 'u' when empty

    IndexEntry() = default;
    IndexEntry(IndexEntry const& other);
    IndexEntry& operator=(IndexEntry const& other);
    IndexEntry(IndexEntry&&) noexcept = default;
    IndexEntry& operator=(IndexEntry&&) noexcept = default;
    ~IndexEntry() = default;

    bool operator==(IndexEntry const& other) const;
};

// Every `stride`-th path of an index's entries, packed into one buffer. The upper levels of a
// lookup's bisection run over these, which stay in the processor's cache, instead of chasing one
// heap-allocated path per step; the last few steps run over the entries themselves.
struct PathSamples {
    static constexpr std::size_t stride = 16;
    std::string text;                // the sampled paths, one after another
    std::vector<std::uint32_t> ends; // end of sample k in `text`
    std::size_t entry_count = 0;     // entries.size() when the samples were taken
};

struct FileIndex {
    Top manifest;
    std::vector<std::string> pack_names;    // keys of manifest.packs in order; position = index
    std::vector<std::uint16_t> pack_groups; // per pack: position in manifest.groups or no_group
    std::vector<IndexEntry> entries;        // sorted by path (bytes); equal paths in read order
    std::vector<std::string> versions;      // distinct version texts; versions[0] is ""
    // Taken by build_file_index after sorting; an index whose entries no longer match them in
    // number (one made or changed by hand) is searched without them.
    PathSamples samples;
};

// Takes the path samples of `index.entries`; build_file_index calls it.
void sample_paths(FileIndex& index);

// Reads every shard of `manifest` from <root>/state/index and builds the index. Errors (the first
// ends the build and nothing of it remains):
//   "shard {id}: lists {n} entries, more than its {size} bytes can hold" (a ShardRef count that
//   the shard file cannot hold, refused before anything is reserved for it),
//   "shard {id}: {I/O error}", parse_shard's texts, "{path}: unknown pack {name}" (main or
//   fallback pack), "{path}: bad hash" (main or fallback hash not 32 hexadecimal digits).
std::expected<FileIndex, std::string> build_file_index(Top manifest,
                                                       std::filesystem::path const& root);

// The same from entries already read, one list per shard in manifest order (no I/O).
std::expected<FileIndex, std::string>
build_file_index_from_entries(Top manifest, std::vector<std::vector<FileEntry>> shards);

// The entry of `path`, the one read last among equal paths, or nullptr. Bisection, no
// allocation. The pointer lives as long as the index.
IndexEntry const* find_entry(FileIndex const& index, std::string_view path);

// The entry's version tag: for kind 'a' the manifest's dirs value of the path's first two
// components ("" when absent), else versions[entry.version]. Borrowed from the index.
std::string_view entry_version(FileIndex const& index, IndexEntry const& entry);

// The text before the path's second "/", or the whole path when it holds fewer than two.
std::string_view two_component_prefix(std::string_view path);

} // namespace zarvo
