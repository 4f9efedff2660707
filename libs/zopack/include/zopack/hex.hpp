#pragma once

// Lower-case hexadecimal text of bytes, the form in which digests and shard names are written
// and compared. A pure function, safe to call from any thread.

#include <cstdint>
#include <span>
#include <string>

namespace zopack {

// Two lower-case digits a byte, high half first: {0x0a, 0xff} is "0aff".
std::string lower_hex(std::span<std::uint8_t const> bytes);

} // namespace zopack
