#pragma once

// The two stored tables of the pack master secret: a random mask and the secret XOR that mask.
// Only derive_pack_key joins them, in a local buffer that it wipes after use.

#include <array>
#include <cstdint>

namespace zopack::detail {

extern std::array<std::uint8_t, 32> const pack_secret_mask;
extern std::array<std::uint8_t, 32> const pack_secret_masked;

} // namespace zopack::detail
