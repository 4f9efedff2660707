#pragma once

// The pack cipher: every pack file is one ChaCha20 (RFC 8439) cipher text under a key derived from
// the pack's name, with a zero nonce and the block counter at 0 for file offset 0. Pure functions,
// safe to call from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zopack {

using PackKey = std::array<std::uint8_t, 32>;
using MasterSecret = std::array<std::uint8_t, 32>;

// The key of the pack `name` (the manifest's pack name, without extension) under the built-in
// master secret. The secret is formed in a local buffer for the derivation and wiped after it.
PackKey derive_pack_key(std::string_view name);

// The same derivation under an explicit master secret: HKDF-SHA256 with the fixed pack-key salt,
// the secret as input key material and the name as info. For tests and content tools.
PackKey derive_pack_key_with(MasterSecret const& secret, std::string_view name);

// Combines `buffer` in place with the keystream of `key` from the absolute pack offset `offset`
// on; enciphers and deciphers alike. Generates only the blocks the range touches and allocates
// nothing: each thread keeps one OpenSSL cipher context for all its calls. `offset +
// buffer.size()` must not exceed 2^38 (the 32-bit block counter's reach). Stops the program
// only if OpenSSL itself fails (no ChaCha20 or no memory), as does `derive_pack_key`.
void apply_pack_keystream(PackKey const& key, std::uint64_t offset, std::span<std::uint8_t> buffer);

} // namespace zopack
