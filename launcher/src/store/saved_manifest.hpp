#pragma once

// The signed manifest as the program accepts it, and its saved copy state/current.bin:
//   "ZOM2", u32 little-endian sig_len, sig_len bytes of signature text, the manifest bytes to the
//   end of the file.
// Beside it, state/current.bin.sum records that those exact bytes passed the signature check under
// the built-in key: the SHA-256 (64 lower-case hexadecimal digits) of the key text, one NUL byte
// and the whole of state/current.bin. A read whose file matches that record takes the bytes as
// checked, so a routine start does not check the signature a second time; any other read checks
// it again, so a saved file that no longer verifies (changed bytes, or the built-in key changed)
// counts as no installed build. The record guards against damage and key changes, not against
// someone who can write the install folder, who could as well change the packs that the quick
// check trusts by size and time. Pure functions and file reads and writes, any thread; callers
// serialise writers of state/current.bin.

#include "store/io_error.hpp"
#include "store/records.hpp"

#include <zarvo/build_settings.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The built-in publisher key that every manifest must be signed with.
inline constexpr std::string_view MANIFEST_PUBLIC_KEY = build_settings::minisign_public_key;

struct SignedManifest {
    Top top;                         // parsed from `bytes`; format is 3
    std::vector<std::uint8_t> bytes; // the manifest's JSON bytes exactly as signed
    std::string sig;                 // the whole minisign signature file (UTF-8)

    bool operator==(SignedManifest const&) const = default;
};

// Accepts a manifest: the signature must check under MANIFEST_PUBLIC_KEY, the bytes must be one
// Top value with only white space after it, its format must be 3, its pack names must be usable
// as file names and its shard ids must be 32 lower-case hexadecimal digits. Errors:
//   "manifest signature: {minisign error}", "manifest: {JSON error}", "manifest format {n}",
//   "manifest: bad pack name {name}", "manifest: bad shard id {id}".
std::expected<SignedManifest, std::string> verify_manifest(std::vector<std::uint8_t> bytes,
                                                           std::string sig);
// The same under another public-key text (base64 of a whole minisign public-key file).
std::expected<SignedManifest, std::string> verify_manifest_with_key(std::string_view public_key,
                                                                    std::vector<std::uint8_t> bytes,
                                                                    std::string sig);

// <root>/state/current.bin and <root>/state/current.bin.sum
std::filesystem::path current_bin_path(std::filesystem::path const& root);
std::filesystem::path current_sum_path(std::filesystem::path const& root);

// How a read accepted the saved manifest.
enum class SavedCheck {
    Signature,      // its signature was checked: no record, or one that did not match
    RecordedDigest, // its bytes matched state/current.bin.sum
};

// The saved manifest of the install folder, or nothing on any failure (missing or short file,
// wrong magic, length beyond the end, signature text not UTF-8, refused by verify_manifest).
// Logs nothing.
// Logs nothing and writes nothing; `how`, when given, tells how the manifest was accepted.
std::optional<SignedManifest> read_current_bin(std::filesystem::path const& root,
                                               SavedCheck* how = nullptr);
std::optional<SignedManifest> read_current_bin_with_key(std::filesystem::path const& root,
                                                        std::string_view public_key,
                                                        SavedCheck* how = nullptr);

// Saves `bytes` and `sig` (never `top`) to state/current.bin with write_atomic, then (best effort)
// its record state/current.bin.sum; the I/O error of the first write otherwise. Only for a manifest
// that verify_manifest accepted.
std::expected<void, IoError> write_current_bin(std::filesystem::path const& root,
                                               SignedManifest const& manifest);
std::expected<void, IoError> write_current_bin_with_key(std::filesystem::path const& root,
                                                        std::string_view public_key,
                                                        SignedManifest const& manifest);

// Writes only the record of a saved manifest that a read accepted by its signature (an install
// saved before records were kept), so that later reads need not check it again. Best effort.
void record_current_bin(std::filesystem::path const& root, SignedManifest const& manifest);

} // namespace zarvo
