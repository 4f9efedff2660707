#pragma once

// The asset table: the launcher page's files, Brotli-compressed into the program when it is
// built (from ui/), keyed by path with a leading "/" ("/index.html", "/launcher.css", ...), with
// the script hash of "/launcher.js". All of it is read-only data: safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarvo::shell {

struct Asset {
    std::string_view path;         // "/index.html"
    std::string_view content_type; // "text/html; charset=utf-8"
    std::span<std::uint8_t const> brotli;
    std::uint64_t size = 0; // decompressed
};

class AssetTable {
public:
    AssetTable() = default;
    AssetTable(std::span<Asset const> assets, std::string_view script_hash)
        : assets_(assets), script_hash_(script_hash) {}

    // The entry stored under `path` (leading "/", no query), or none.
    std::optional<Asset> find(std::string_view path) const;
    std::span<Asset const> assets() const { return assets_; }
    // "'sha256-<base64>'" of launcher.js; empty when the table has no launcher.js.
    std::string_view script_hash() const { return script_hash_; }

private:
    std::span<Asset const> assets_;
    std::string_view script_hash_;
};

// The table built from ui/ into this program (generated at build time).
AssetTable builtin_assets();

// The asset's bytes. Error "asset <path>: cannot be decompressed" when the data is damaged.
std::expected<std::string, std::string> decompress(Asset const& asset);

// The content type that the table gives a file name by its extension
// ("application/octet-stream" for an unknown one).
std::string_view content_type_for(std::string_view path);

} // namespace zarvo::shell
