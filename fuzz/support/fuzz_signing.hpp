#pragma once

// Minisign signatures made inside a fuzz program, with a fixed Ed25519 key of its own, so that a
// target can wrap mutated bytes in a signature that checks and so reach the readers behind the
// signature check. Not thread-safe (fuzz programs run one input at a time).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarvo::fuzzing {

// The public key as the launcher takes it: base64 of the whole minisign public-key file.
std::string const& public_key_text();

// A whole minisign signature file (prehashed, algorithm "ED") of `data` with the trusted comment.
std::string sign(std::span<std::uint8_t const> data, std::string_view trusted_comment);

} // namespace zarvo::fuzzing
