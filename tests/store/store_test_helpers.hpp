#pragma once

// What the store's tests share besides the temporary folder: the error text of a result, and
// whole-file writes and reads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::store_tests {

// The error text of a result, or a marker that no test expects when it succeeded.
template <class Value> std::string error_text(std::expected<Value, std::string> const& result) {
    return result ? std::string("<succeeded>") : result.error();
}

inline void write_file(std::filesystem::path const& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline void write_file(std::filesystem::path const& path, std::span<std::uint8_t const> content) {
    write_file(path,
               std::string_view(reinterpret_cast<char const*>(content.data()), content.size()));
}

inline std::string read_text(std::filesystem::path const& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace zarvo::store_tests
