#pragma once

// Checking minisign signatures (prehashed Ed25519 over BLAKE2b-512, with the signed trusted
// comment). Pure functions, safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zopack {

// The lenient base64 reader of the built-in key text: skips CR, LF and '=' anywhere, drops the
// bits of an incomplete last group, and gives nothing for any other character outside the
// standard alphabet.
std::optional<std::vector<std::uint8_t>> decode_base64_text(std::string_view text);

// Checks that `signature_text` (a whole minisign signature file) signs `data` under
// `public_key_text` (base64 of a whole minisign public-key file). Legacy signatures are refused.
// The error texts are minisign's own ("The signature verification failed", ...).
std::expected<void, std::string> verify_minisign(std::string_view public_key_text,
                                                 std::span<std::uint8_t const> data,
                                                 std::string_view signature_text);

} // namespace zopack
