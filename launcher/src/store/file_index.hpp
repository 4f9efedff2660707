#pragma once

// The file index of one build: every FileEntry of the manifest's shards, resolved against the
// manifest (pack indexes, group indexes, decoded hashes, interned version tags) and sorted by
// path for bisection. Built once by the patch run or the repair, then owned by the Store and
// read-only: the lookups may run on any number of threads at once.
//
// Memory: a build holds up to millions of entries, so the index keeps them compactly: every path
// in one buffer, in entry order, and per entry one small fixed-size record that refers into it.
// `IndexEntry` is the readable form of one record, made on demand and borrowing from the index.

#include "store/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo {

// The group index of a pack of the base tier.
inline constexpr std::uint16_t no_group = 0xFFFF;

using EntryHash = std::array<std::uint8_t, 16>;

struct FileIndex;
class IndexBuilder;

// One file of the build, as a value. `path` and `fallback` borrow from the index the entry came
// from, so an entry must not outlive it (moving the index keeps them valid). A fallback record
// has an empty path, the copy's pack, offset, size and hash, its owner's version and kind, and no
// fallback of its own. Entries built by hand (tests) may leave both borrowed fields empty.
struct IndexEntry {
    std::string_view path;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    EntryHash hash{};                     // first 16 bytes of the SHA-256 of the plain bytes
    IndexEntry const* fallback = nullptr; // another copy of the bytes in another pack
    std::uint32_t pack = 0;               // index into FileIndex::pack_names
    std::uint32_t version = 0;            // index into FileIndex::versions
    char kind = 'u';                      // first byte of FileEntry::kind, 'u' when empty

    // Compares the fallback records by value.
    bool operator==(IndexEntry const& other) const;
};

// The entries of an index in path order (bytes; equal paths in the order they were read), kept
// compactly (see above). Read-only once built; `operator[]` and iteration make `IndexEntry`
// values without allocating.
class IndexEntries {
public:
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    IndexEntry operator[](std::size_t position) const;
    std::string_view path(std::size_t position) const;

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = IndexEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = IndexEntry;

        Iterator() = default;
        Iterator(IndexEntries const* entries, std::size_t position)
            : entries_(entries), position_(position) {}
        IndexEntry operator*() const { return (*entries_)[position_]; }
        Iterator& operator++() {
            ++position_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++position_;
            return before;
        }
        bool operator==(Iterator const& other) const { return position_ == other.position_; }

    private:
        IndexEntries const* entries_ = nullptr;
        std::size_t position_ = 0;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

private:
    friend class IndexBuilder;
    friend std::optional<IndexEntry> find_entry(FileIndex const& index, std::string_view path);

    // What entries share: most files of a build fall into a few of these.
    struct Traits {
        std::uint32_t pack = 0;
        std::uint32_t version = 0;
        char kind = 'u';
        bool has_fallback = false;
        bool operator==(Traits const&) const = default;
    };
    // One entry, 36 bytes. The offset is split in halves so that the record needs only 4-byte
    // alignment; a size of `wide_size` or more is kept in `wide_sizes_`.
    struct Record {
        EntryHash hash;
        std::uint32_t offset_low;
        std::uint32_t offset_high;
        std::uint32_t size;
        std::uint32_t path_end; // the path starts where the previous record's ends
        std::uint32_t traits;   // index into traits_
    };
    static constexpr std::uint32_t wide_size = 0xFFFFFFFF;

    // Texts packed one after another into one buffer.
    struct PackedTexts {
        std::vector<char> text;
        std::vector<std::uint32_t> ends; // end of text k in `text`
        std::size_t size() const { return ends.size(); }
        std::string_view operator[](std::size_t k) const {
            std::uint32_t const begin = k == 0 ? 0 : ends[k - 1];
            return std::string_view(text.data() + begin, ends[k] - begin);
        }
        void add(std::string_view item);
    };
    // Every `sample_stride`-th path, and every `sample_stride`-th of those, packed into small
    // buffers that stay in the processor's cache: a lookup bisects the upper samples, then scans
    // one group of samples and one block of records, each lying side by side in memory.
    static constexpr std::size_t sample_stride = 16;
    void take_samples();

    std::vector<char> paths_; // a vector, not a string: moving it keeps every view valid
    std::vector<Record> records_;
    std::vector<Traits> traits_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> wide_sizes_; // by record position
    std::vector<std::uint32_t> fallback_owners_;                      // record positions, sorted
    std::vector<IndexEntry> fallbacks_;                               // same order
    PackedTexts samples_;       // the path of every sample_stride-th entry
    PackedTexts upper_samples_; // every sample_stride-th of samples_
};

struct FileIndex {
    Top manifest;
    std::vector<std::string> pack_names;    // keys of manifest.packs in order; position = index
    std::vector<std::uint16_t> pack_groups; // per pack: position in manifest.groups or no_group
    IndexEntries entries;                   // sorted by path (bytes); equal paths in read order
    std::vector<std::string> versions;      // distinct version texts; versions[0] is ""
};

// Reads every shard of `manifest` from <root>/state/index and builds the index. Errors (the first
// ends the build and nothing of it remains):
//   "shard {id}: lists {n} entries, more than its {size} bytes can hold" (a ShardRef count that
//   the shard file cannot hold, refused before anything is reserved for it),
//   "shard {id}: {I/O error}", parse_shard's texts, "{path}: unknown pack {name}" (main or
//   fallback pack), "{path}: bad hash" (main or fallback hash not 32 hexadecimal digits),
//   "file index: too large" (more than 4 GiB of paths or 2^32 - 1 entries).
std::expected<FileIndex, std::string> build_file_index(Top manifest,
                                                       std::filesystem::path const& root);

// The same from entries already read, one list per shard in manifest order (no I/O).
std::expected<FileIndex, std::string>
build_file_index_from_entries(Top manifest, std::vector<std::vector<FileEntry>> const& shards);

// The entry of `path`, the one read last among equal paths, or nothing. Bisection, no
// allocation.
std::optional<IndexEntry> find_entry(FileIndex const& index, std::string_view path);

// The entry's version tag: for kind 'a' the manifest's dirs value of the path's first two
// components ("" when absent), else versions[entry.version]. Borrowed from the index.
std::string_view entry_version(FileIndex const& index, IndexEntry const& entry);

// The text before the path's second "/", or the whole path when it holds fewer than two.
std::string_view two_component_prefix(std::string_view path);

} // namespace zarvo
