/*
 * Finds page files in a compressed table, unpacks them and names their content type. A lookup
 * hands back a copy of the entry whose views still refer to the table's data, while unpacking
 * gives a string that owns its bytes.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace zarvo::shell {

// The match is exact and case-sensitive, so a path with a query or without its leading "/" finds
// nothing.
std::optional<Asset> AssetTable::find(std::string_view path) const {
    for (auto const& asset : assets_) {
        if (asset.path == path) {
            return asset;
        }
    }
    return std::nullopt;
}

std::expected<std::string, std::string> decompress(Asset const& asset) {
    auto failure = [&] {
        return std::unexpected("asset " + std::string(asset.path) + ": cannot be decompressed");
    };
    std::string output;
    output.resize(asset.size);
    // Goes in as the room in `output` and comes back as the number of bytes written.
    size_t decoded_size = output.size();
    // The table records the exact size, so one call decodes the whole file; a mismatch is damage.
    auto const result =
        BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded_size,
                                reinterpret_cast<std::uint8_t*>(output.data()));
    // Data longer than the recorded size fails in the decoder for lack of room; shorter data
    // decodes successfully and is caught only by the size comparison.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) {
        return failure();
    }
    return output;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".webp", "image/webp"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (auto const& [extension, type] : types) {
        // The size test comes first because the subtraction would wrap for a path shorter than the
        // extension, and `substr` would then throw.
        if (path.size() >= extension.size() &&
            path.substr(path.size() - extension.size()) == extension) {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace zarvo::shell
