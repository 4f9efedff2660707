// Build-time tool: writes the C++ source of the asset table from the page files.
//
//   make_asset_table <output.cpp> <file>...
//
// Each file is stored Brotli-compressed (quality 11) under "/" + its file name, with its content
// type and decompressed size; the SHA-256 of launcher.js, when present, becomes the script hash
// "'sha256-<base64>'". No file at all gives an empty table.

#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(std::string const& data) {
    std::string output(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    size_t size = output.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               data.size(), reinterpret_cast<std::uint8_t const*>(data.data()),
                               &size, reinterpret_cast<std::uint8_t*>(output.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    output.resize(size);
    return output;
}

std::string script_hash(std::string const& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest);
    unsigned char encoded[64] = {};
    int const length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

std::string escaped(std::string_view text) {
    std::string result;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            result += '\\';
        }
        result += c;
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_asset_table <output.cpp> <file>...\n";
        return 2;
    }
    try {
        std::ostringstream out;
        out << "// Generated at build time from ui/ by make_asset_table. Do not edit.\n"
            << "#include \"shell/assets.hpp\"\n\n#include <array>\n#include <cstdint>\n\n"
            << "namespace zarvo::shell {\nnamespace {\n";
        std::string hash;
        std::vector<std::string> entries;
        for (int index = 2; index < argc; ++index) {
            std::filesystem::path const path(argv[index]);
            std::string const name = path.filename().string();
            std::string const data = read_file(path);
            std::string const packed = compress(data);
            if (name == "launcher.js") {
                hash = script_hash(data);
            }
            std::string const symbol = "asset_" + std::to_string(index - 2);
            out << "constexpr std::uint8_t " << symbol << "[] = {";
            for (size_t at = 0; at < packed.size(); ++at) {
                out << (at % 24 == 0 ? "\n" : "")
                    << static_cast<unsigned>(static_cast<unsigned char>(packed[at])) << ',';
            }
            out << "};\n";
            entries.push_back("Asset{\"/" + escaped(name) + "\", \"" +
                              std::string(zarvo::shell::content_type_for(name)) + "\", " + symbol +
                              ", " + std::to_string(data.size()) + "}");
        }
        out << "constexpr std::array<Asset, " << entries.size() << "> assets{{";
        for (auto const& entry : entries) {
            out << "\n    " << entry << ',';
        }
        out << "\n}};\n} // namespace\n\nAssetTable builtin_assets() { return AssetTable(assets, \""
            << escaped(hash) << "\"); }\n\n} // namespace zarvo::shell\n";

        std::filesystem::path const output(argv[1]);
        std::string const text = out.str();
        // Rewrite only on change so that a rebuild does not recompile the table for nothing.
        std::error_code error;
        if (std::filesystem::exists(output, error) && read_file(output) == text) {
            return 0;
        }
        std::ofstream file(output, std::ios::binary | std::ios::trunc);
        file << text;
        return file ? 0 : 1;
    } catch (std::exception const& failure) {
        std::cerr << "make_asset_table: " << failure.what() << '\n';
        return 1;
    }
}
