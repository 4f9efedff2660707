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

} // namespace zarvo
