#pragma once

// The two stored tables of the pack master secret: a random mask and the secret XOR that mask.
// Only derive_pack_key joins them, in a local buffer that it wipes after use.

#include <cstdint>

namespace zopack::detail {

// Volatile, so that no optimiser (link-time ones included) folds the two into the secret.
extern std::uint8_t const volatile pack_secret_mask[32];
extern std::uint8_t const volatile pack_secret_masked[32];

} // namespace zopack::detail
