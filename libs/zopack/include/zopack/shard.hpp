#pragma once

// Shard files: gzip-compressed JSON lists of file entries, each named by the first 128 bits of
// the SHA-256 of its uncompressed text. Pure functions, safe to call from any thread.

#include <zopack/json_reader.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zopack {

// One file of a shard, its eleven fields as the shard spells them.
struct FileEntry {
    std::string path;
    std::string pack;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string hash;
    std::string kind;
    std::string version;
    std::string fallback_pack;
    std::uint64_t fallback_offset = 0;
    std::uint64_t fallback_size = 0;
    std::string fallback_hash;

    bool operator==(FileEntry const&) const = default;
};

// The same fields as views into the text being read: what a reader that keeps its own copy of
// each entry (the file index) takes, so that no entry is built twice. The views last only while
// the sink that receives them runs.
struct FileEntryView {
    std::string_view path;
    std::string_view pack;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string_view hash;
    std::string_view kind;
    std::string_view version;
    std::string_view fallback_pack;
    std::uint64_t fallback_offset = 0;
    std::uint64_t fallback_size = 0;
    std::string_view fallback_hash;
};

// Receives the entries of a shard one at a time, in shard order. A sink that meets a problem of
// its own keeps it and ignores the rest: the reader still reads (and so checks) the whole text,
// so that a malformed shard reports its JSON error first, as a whole-list reader would.
class FileEntrySink {
public:
    virtual ~FileEntrySink() = default;
    // About how many entries the text holds, told once after the first entry.
    virtual void expect(std::size_t /*count*/) {}
    virtual void add(FileEntryView const& entry) = 0;
};

// The most decompressed text a shard may have; a larger one fails as "shard {}: too large".
inline constexpr std::size_t max_shard_text_size = std::size_t{1} << 30;

// Reads one FileEntry: an array of exactly eleven elements in field order. Fewer fail with
// "invalid length <n>, expected tuple struct FileEntry with 11 elements", more as trailing
// characters, another value as the wrong type for "tuple struct FileEntry".
std::expected<FileEntry, std::string> read_file_entry(JsonValue& value);

// Reads the whole decompressed text of a shard: one JSON array of FileEntry arrays, nothing but
// white space after it. The error is the JSON reader's text.
std::expected<std::vector<FileEntry>, std::string> read_file_entries(std::string_view text);

// Inflates a shard file, checks it against `id` and reads its entries. Errors:
// "shard {id}: {gzip error}", "shard {id}: too large", "shard {id}: hash mismatch",
// "shard {id}: {JSON error}". The text is inflated with a cap of `max_shard_text_size` bytes, as
// the bytes are not yet verified when they are inflated.
std::expected<std::vector<FileEntry>, std::string> parse_shard(std::string_view id,
                                                               std::span<std::uint8_t const> bytes);

// The same checks and errors as parse_shard, handing each entry to `sink` instead of building a
// list.
std::expected<void, std::string>
read_shard(std::string_view id, std::span<std::uint8_t const> bytes, FileEntrySink& sink);

} // namespace zopack
