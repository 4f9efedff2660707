/*
 * Turns manifest bytes and signature text into an accepted SignedManifest, and keeps one on disk
 * for the next start. New input passes the signature check and then accept_signed. A saved file is
 * first split back into its two parts and takes the same road, except that a matching digest
 * record stands in for the signature check. Saving replaces state/current.bin first and its record
 * second. Verify, read and write each have a form that takes the key and one that supplies the
 * built-in key.
 */
#include "store/saved_manifest.hpp"

#include "store/state_files.hpp"

#include <zopack/hex.hpp>
#include <zopack/minisign.hpp>
#include <zopack/utf8.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zarvo {
namespace {

// Four separate characters, not a string literal, so sizeof gives 4 without a closing NUL and the
// length field starts at offset 4.
constexpr char current_bin_magic[4] = {'Z', 'O', 'M', '2'};

// A pack name becomes the file name packs/<name>.zop: it must name a file inside that folder.
bool usable_pack_name(std::string_view name) {
    // The set is given its length, 3, because it contains a NUL at which a plain literal would
    // end. A NUL inside a name would cut the path short at the system call. "a/b" is refused,
    // "base.v2" passes.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A shard id becomes the file name state/index/<id>.json.gz.
bool usable_shard_id(std::string_view id) {
    // The fixed length and alphabet leave no room for a separator or a dot, so no path test is
    // needed here.
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char digit) {
               return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f');
           });
}

// Everything verify_manifest checks after the signature.
std::expected<SignedManifest, std::string> accept_signed(std::vector<std::uint8_t> bytes,
                                                         std::string sig) {
    // The view borrows from `bytes`, which is moved only in the final return, so parsing must come
    // first. Keeping the same bytes that were parsed is what makes `top` and `bytes` agree.
    auto top =
        parse_top(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
    if (!top) {
        return std::unexpected("manifest: " + top.error());
    }
    // Tested before the names, so a manifest of another format is reported by its number, as in
    // "manifest format 4".
    if (top->format != 3) {
        return std::unexpected("manifest format " + std::to_string(top->format));
    }
    // pack_path and shard_index_path join these names to a folder without checking them, so this
    // is where an unusable one has to be stopped.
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

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The text of state/current.bin.sum for the bytes of state/current.bin under `public_key`.
std::string saved_digest(std::string_view public_key, std::span<std::uint8_t const> file) {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    // SHA-256 yields 32 bytes, so the array is filled exactly and the text has 64 digits.
    std::uint8_t digest[32];
    unsigned int length = 0;
    // Marks where the key ends: without it, key "ab" with file "c" would hash the same as key "a"
    // with file "bc".
    std::uint8_t const separator = 0;
    // The null test must stay first; the chain stops at the first failure, so no later call sees a
    // context that was not set up.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), public_key.data(), public_key.size()) != 1 ||
        EVP_DigestUpdate(context.get(), &separator, 1) != 1 ||
        EVP_DigestUpdate(context.get(), file.data(), file.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return {}; // matches no record
    }
    return zopack::lower_hex(std::span<std::uint8_t const>(digest, length));
}

std::vector<std::uint8_t> current_bin_bytes(SignedManifest const& manifest) {
    std::vector<std::uint8_t> buffer(8 + manifest.sig.size() + manifest.bytes.size());
    std::memcpy(buffer.data(), current_bin_magic, sizeof current_bin_magic);
    auto sig_length = static_cast<std::uint32_t>(manifest.sig.size());
    // Low byte first, whatever the machine's own order: a length of 300 (0x12C) is stored as 2C 01
    // 00 00. Both callers refuse lengths above UINT32_MAX beforehand, so the cast loses nothing.
    for (int shift = 0; shift < 32; shift += 8) {
        buffer[4 + static_cast<std::size_t>(shift / 8)] =
            static_cast<std::uint8_t>(sig_length >> shift);
    }
    std::memcpy(buffer.data() + 8, manifest.sig.data(), manifest.sig.size());
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes; a string's data() is never null.
    if (!manifest.bytes.empty()) {
        std::memcpy(buffer.data() + 8 + manifest.sig.size(), manifest.bytes.data(),
                    manifest.bytes.size());
    }
    return buffer;
}

bool matches_record(std::filesystem::path const& root, std::string const& digest) {
    // A record that cannot be read counts as no match, which leads to the full check. The
    // empty-digest test matters because a failed hash would otherwise equal an empty record file.
    auto recorded = read_whole_file(current_sum_path(root));
    return !digest.empty() && recorded &&
           std::string_view(reinterpret_cast<char const*>(recorded->data()), recorded->size()) ==
               digest;
}

} // namespace

std::expected<SignedManifest, std::string> verify_manifest(std::vector<std::uint8_t> bytes,
                                                           std::string sig) {
    return verify_manifest_with_key(MANIFEST_PUBLIC_KEY, std::move(bytes), std::move(sig));
}

std::expected<SignedManifest, std::string> verify_manifest_with_key(std::string_view public_key,
                                                                    std::vector<std::uint8_t> bytes,
                                                                    std::string sig) {
    // The signature covers the raw bytes, so it is checked before any of them are parsed.
    if (auto checked = zopack::verify_minisign(public_key, bytes, sig); !checked) {
        return std::unexpected("manifest signature: " + checked.error());
    }
    return accept_signed(std::move(bytes), std::move(sig));
}

std::filesystem::path current_bin_path(std::filesystem::path const& root) {
    return root / "state/current.bin";
}

std::filesystem::path current_sum_path(std::filesystem::path const& root) {
    return root / "state/current.bin.sum";
}

std::optional<SignedManifest> read_current_bin(std::filesystem::path const& root, SavedCheck* how) {
    return read_current_bin_with_key(root, MANIFEST_PUBLIC_KEY, how);
}

std::optional<SignedManifest> read_current_bin_with_key(std::filesystem::path const& root,
                                                        std::string_view public_key,
                                                        SavedCheck* how) {
    auto file = read_whole_file(current_bin_path(root));
    // The size test comes first so that the magic and the four length bytes can be read at all.
    if (!file || file->size() < 8 ||
        std::memcmp(file->data(), current_bin_magic, sizeof current_bin_magic) != 0) {
        return std::nullopt;
    }
    std::uint64_t sig_length = std::uint64_t{(*file)[4]} | std::uint64_t{(*file)[5]} << 8 |
                               std::uint64_t{(*file)[6]} << 16 | std::uint64_t{(*file)[7]} << 24;
    // Cannot wrap, since the size is at least 8 here. A file of 100 bytes has 92 after the header:
    // a length of 92 passes and leaves an empty manifest, 93 is refused.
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
    // Hashes the whole file, header included, under the caller's key, so a record made under
    // another key does not match.
    bool const recorded = matches_record(root, saved_digest(public_key, *file));
    auto manifest = recorded
                        ? accept_signed(std::move(bytes), std::move(sig))
                        : verify_manifest_with_key(public_key, std::move(bytes), std::move(sig));
    if (!manifest) {
        return std::nullopt;
    }
    // Set only on success; when nothing is returned the caller's variable keeps its old value.
    if (how != nullptr) {
        *how = recorded ? SavedCheck::RecordedDigest : SavedCheck::Signature;
    }
    return std::move(*manifest);
}

std::expected<void, IoError> write_current_bin(std::filesystem::path const& root,
                                               SignedManifest const& manifest) {
    return write_current_bin_with_key(root, MANIFEST_PUBLIC_KEY, manifest);
}

std::expected<void, IoError> write_current_bin_with_key(std::filesystem::path const& root,
                                                        std::string_view public_key,
                                                        SignedManifest const& manifest) {
    if (manifest.sig.size() > UINT32_MAX) {
        // The length field has 32 bits; a longer text would be saved cut short.
        return std::unexpected(IoError::from_errno(EFBIG));
    }
    // One buffer serves both the file and its digest, so the record describes exactly the bytes
    // that were written.
    auto const buffer = current_bin_bytes(manifest);
    if (auto written = write_atomic(current_bin_path(root), buffer); !written) {
        return written;
    }
    // Best effort: without its record the file is only checked again at the next read. A record
    // left from earlier bytes matches no other file.
    (void)write_atomic(current_sum_path(root), saved_digest(public_key, buffer));
    return {};
}

// Rebuilds the file's bytes from the manifest instead of reading them back; a given `sig` and
// `bytes` have just one encoding. If the file has since been replaced by another manifest, the
// record simply does not match it.
void record_current_bin(std::filesystem::path const& root, SignedManifest const& manifest) {
    if (manifest.sig.size() > UINT32_MAX) {
        return;
    }
    (void)write_atomic(current_sum_path(root),
                       saved_digest(MANIFEST_PUBLIC_KEY, current_bin_bytes(manifest)));
}

} // namespace zarvo
