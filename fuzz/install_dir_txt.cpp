// install_dir.txt from any folder name (a path's bytes come from the player or the system). The
// file must be FF FE and UTF-16 little-endian whose text is exactly the folder's display text.

#include "app/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The UTF-16LE text after the byte-order mark as UTF-8; aborts on a broken surrogate pair.
std::string decode_utf16le(std::string_view bytes) {
    std::string out;
    for (std::size_t index = 0; index + 1 < bytes.size(); index += 2) {
        std::uint32_t unit =
            static_cast<unsigned char>(bytes[index]) |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index + 1])) << 8;
        if (unit >= 0xD800 && unit < 0xDC00) {
            if (index + 3 >= bytes.size()) {
                std::abort();
            }
            std::uint32_t const low =
                static_cast<unsigned char>(bytes[index + 2]) |
                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index + 3])) << 8;
            if (low < 0xDC00 || low >= 0xE000) {
                std::abort();
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            index += 2;
        } else if (unit >= 0xDC00 && unit < 0xE000) {
            std::abort();
        }
        append_utf8(out, unit);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::filesystem::path const folder(std::string(reinterpret_cast<char const*>(data), size));
    std::string const bytes = zarvo::install_dir_txt_bytes(folder);
    if (!bytes.starts_with("\xFF\xFE") || bytes.size() % 2 != 0) {
        std::abort();
    }
    if (decode_utf16le(std::string_view(bytes).substr(2)) != zarvo::display_text(folder)) {
        std::abort();
    }
    return 0;
}
