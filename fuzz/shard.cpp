// The shard reader over any bytes, twice: as the file of a fixed shard id (which exercises the
// inflation, its size cap and the hash check), and, when the bytes inflate, under the id that
// their text really has, so that mutated entries reach the entry reader. The entry reader also
// reads the raw bytes as a shard text.

#include <zopack/shard.hpp>

#include <openssl/sha.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

// The text of bytes that are exactly one gzip member, up to a small cap (fuzz inputs are small);
// nothing for anything else (the shard reader also takes several members, which this skips).
std::optional<std::string> inflate_small(std::span<std::uint8_t const> bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status == Z_OK && out.size() < (1u << 20)) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END || stream.avail_in != 0) {
        return std::nullopt;
    }
    return out;
}

std::string shard_id_of(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    static char const digits[] = "0123456789abcdef";
    std::string id;
    for (int index = 0; index < 16; ++index) {
        id += digits[digest[index] >> 4];
        id += digits[digest[index] & 15];
    }
    return id;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::span<std::uint8_t const> const bytes(data, size);
    (void)zopack::parse_shard("00000000000000000000000000000000", bytes);
    (void)zopack::read_file_entries(std::string_view(reinterpret_cast<char const*>(data), size));
    if (auto text = inflate_small(bytes)) {
        std::string const id = shard_id_of(*text);
        auto const entries = zopack::parse_shard(id, bytes);
        auto const direct = zopack::read_file_entries(*text);
        // Once the hash matches, the shard reads exactly as its text does.
        if (entries.has_value() != direct.has_value() || (entries && *entries != *direct)) {
            std::abort();
        }
    }
    return 0;
}
