#include "store/saved_manifest.hpp"

#include "store/state_files.hpp"

#include <zopack/minisign.hpp>
#include <zopack/utf8.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zarvo {
namespace {

constexpr char current_bin_magic[4] = {'Z', 'O', 'M', '2'};

// A pack name becomes the file name packs/<name>.zop: it must name a file inside that folder.
bool usable_pack_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A shard id becomes the file name state/index/<id>.json.gz.
bool usable_shard_id(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char digit) {
               return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f');
           });
}

} // namespace

std::expected<SignedManifest, std::string> verify_manifest(std::vector<std::uint8_t> bytes,
                                                           std::string sig) {
    return verify_manifest_with_key(MANIFEST_PUBLIC_KEY, std::move(bytes), std::move(sig));
}

std::expected<SignedManifest, std::string> verify_manifest_with_key(std::string_view public_key,
                                                                    std::vector<std::uint8_t> bytes,
                                                                    std::string sig) {
    if (auto checked = zopack::verify_minisign(public_key, bytes, sig); !checked) {
        return std::unexpected("manifest signature: " + checked.error());
    }
    auto top =
        parse_top(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
    if (!top) {
        return std::unexpected("manifest: " + top.error());
    }
    if (top->format != 3) {
        return std::unexpected("manifest format " + std::to_string(top->format));
    }
    for (auto const& [name, info] : top->packs) {
        if (!usable_pack_name(name)) {
            return std::unexpected("manifest: bad pack name " + name);
        }
    }
    for (auto const& shard : top->shards) {
        if (!usable_shard_id(shard.id)) {
            return std::unexpected("manifest: bad shard id " + shard.id);
        }
    }
    return SignedManifest{std::move(*top), std::move(bytes), std::move(sig)};
}

std::filesystem::path current_bin_path(std::filesystem::path const& root) {
    return root / "state/current.bin";
}

std::optional<SignedManifest> read_current_bin(std::filesystem::path const& root) {
    return read_current_bin_with_key(root, MANIFEST_PUBLIC_KEY);
}

std::optional<SignedManifest> read_current_bin_with_key(std::filesystem::path const& root,
                                                        std::string_view public_key) {
    auto file = read_whole_file(current_bin_path(root));
    if (!file || file->size() < 8 ||
        std::memcmp(file->data(), current_bin_magic, sizeof current_bin_magic) != 0) {
        return std::nullopt;
    }
    std::uint64_t sig_length = std::uint64_t{(*file)[4]} | std::uint64_t{(*file)[5]} << 8 |
                               std::uint64_t{(*file)[6]} << 16 | std::uint64_t{(*file)[7]} << 24;
    if (file->size() - 8 < sig_length) {
        return std::nullopt;
    }
    auto sig_bytes = std::span(*file).subspan(8, static_cast<std::size_t>(sig_length));
    if (!zopack::valid_utf8(
            std::string_view(reinterpret_cast<char const*>(sig_bytes.data()), sig_bytes.size()))) {
        return std::nullopt;
    }
    std::string sig(sig_bytes.begin(), sig_bytes.end());
    std::vector<std::uint8_t> bytes(file->begin() + 8 + static_cast<std::ptrdiff_t>(sig_length),
                                    file->end());
    auto manifest = verify_manifest_with_key(public_key, std::move(bytes), std::move(sig));
    if (!manifest) {
        return std::nullopt;
    }
    return std::move(*manifest);
}

std::expected<void, IoError> write_current_bin(std::filesystem::path const& root,
                                               SignedManifest const& manifest) {
    if (manifest.sig.size() > UINT32_MAX) {
        // The length field has 32 bits; a longer text would be saved cut short.
        return std::unexpected(IoError::from_errno(EFBIG));
    }
    std::vector<std::uint8_t> buffer;
    buffer.reserve(8 + manifest.sig.size() + manifest.bytes.size());
    buffer.insert(buffer.end(), std::begin(current_bin_magic), std::end(current_bin_magic));
    auto sig_length = static_cast<std::uint32_t>(manifest.sig.size());
    for (int shift = 0; shift < 32; shift += 8) {
        buffer.push_back(static_cast<std::uint8_t>(sig_length >> shift));
    }
    buffer.insert(buffer.end(), manifest.sig.begin(), manifest.sig.end());
    buffer.insert(buffer.end(), manifest.bytes.begin(), manifest.bytes.end());
    return write_atomic(current_bin_path(root), buffer);
}

} // namespace zarvo
