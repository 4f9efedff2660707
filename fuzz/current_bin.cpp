// The reader of state/current.bin over any file. When the first byte is odd the rest of the input
// is the file as it stands; when even, the rest is a manifest that this program signs with its
// own key and saves the way the launcher does, so that mutated manifests get past the signature
// check to the manifest's own checks. A manifest that reads back must be the bytes saved.

#include "support/fuzz_signing.hpp"

#include "store/saved_manifest.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

std::filesystem::path const& install_folder() {
    static std::filesystem::path const folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-fuzz-XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        std::filesystem::create_directories(std::filesystem::path(pattern) / "state");
        return std::filesystem::path(pattern);
    }();
    return folder;
}

void write_file(std::filesystem::path const& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string current_bin(std::string_view signature, std::string_view manifest) {
    std::string out = "ZOM2";
    auto const length = static_cast<std::uint32_t>(signature.size());
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((length >> shift) & 0xFF);
    }
    out += signature;
    out += manifest;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::filesystem::path const& root = install_folder();
    std::string_view const rest(reinterpret_cast<char const*>(data) + 1, size - 1);
    std::string_view const key = zarvo::fuzzing::public_key_text();
    if (data[0] % 2 == 1) {
        write_file(zarvo::current_bin_path(root), rest);
        (void)zarvo::read_current_bin_with_key(root, key);
        return 0;
    }
    std::span<std::uint8_t const> const manifest(data + 1, size - 1);
    std::string const signature = zarvo::fuzzing::sign(manifest, "timestamp:1767225600");
    write_file(zarvo::current_bin_path(root), current_bin(signature, rest));
    auto const saved = zarvo::read_current_bin_with_key(root, key);
    std::vector<std::uint8_t> const bytes(manifest.begin(), manifest.end());
    auto const direct = zarvo::verify_manifest_with_key(key, bytes, signature);
    if (saved.has_value() != direct.has_value()) {
        std::abort();
    }
    if (saved && (saved->bytes != bytes || saved->sig != signature || *saved != *direct)) {
        std::abort();
    }
    return 0;
}
