#pragma once

// The content records: the release record latest.json (Latest), the signed manifest (Top with its
// PackInfo and ShardRef values) and the shard entries (FileEntry, from zopack), with their strict
// readers. A reader stops at the first problem and returns the JSON reader's error text (with its
// line and column); callers put their own context in front. Pure functions, any thread.

#include <zopack/shard.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zopack {
class JsonValue;
} // namespace zopack

namespace zarvo {

using zopack::FileEntry;

struct PackInfo {
    std::uint64_t size = 0;
    std::string sha256; // 64 lower-case hexadecimal digits of the whole enciphered file
    std::string group;  // empty: base tier; else a name of Top::groups

    bool operator==(PackInfo const&) const = default;
};

struct ShardRef {
    std::string id; // 32 lower-case hexadecimal digits
    std::uint32_t entries = 0;

    bool operator==(ShardRef const&) const = default;
};

// The manifest. The maps keep their keys in byte order; a pack's position in `packs` is its pack
// index.
struct Top {
    std::uint32_t format = 0;
    std::uint64_t seq = 0;
    std::string build;
    std::string created;
    std::string live;
    std::string asset_base;
    std::map<std::string, std::string> dirs;
    std::map<std::string, PackInfo> packs;
    std::vector<ShardRef> shards;
    std::vector<std::string> groups;
    std::map<std::string, std::vector<std::string>> maps;

    bool operator==(Top const&) const = default;
};

// The published build record latest.json.
struct Latest {
    std::uint32_t format = 0;
    std::uint64_t seq = 0;
    std::string build;
    std::string manifest;
    std::string sig;
    std::uint64_t size = 0;

    bool operator==(Latest const&) const = default;
};

// Whole-input readers: one value, optionally surrounded by white space (space, tab, LF, CR) and
// nothing else; a byte-order mark fails.
std::expected<Top, std::string> parse_top(std::string_view bytes);
std::expected<Latest, std::string> parse_latest(std::string_view bytes);
std::expected<std::vector<std::string>, std::string> parse_string_list(std::string_view bytes);

// Readers positioned at one value of a document (zopack/json_reader.hpp); what follows the value
// is the caller's. Records come in the array form (fields in order) or, for Top and Latest, the
// object form (every field required, a repeated field refused before its value is read, other
// keys dropped). Errors carry the reader's position: "missing field `<key>`", "duplicate field
// `<key>`", "invalid length <n>, expected struct Top with 11 elements" (and the like for
// "struct Latest with 6 elements", "tuple struct PackInfo with 3 elements", "tuple struct
// ShardRef with 2 elements"), "invalid type: <kind>, expected struct Top" (and the like), and the
// reader's own texts.
std::expected<Top, std::string> read_top(zopack::JsonValue& value);
std::expected<Latest, std::string> read_latest(zopack::JsonValue& value);
std::expected<PackInfo, std::string> read_pack_info(zopack::JsonValue& value);
std::expected<ShardRef, std::string> read_shard_ref(zopack::JsonValue& value);
std::expected<std::vector<std::string>, std::string> read_string_list(zopack::JsonValue& value);

} // namespace zarvo
