#pragma once

// What the store's tests share besides the support library: the error text of a result, and a
// whole-file write of bytes.

#include "support/content_builder.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::store_tests {

// The error text of a result, or a marker that no test expects when it succeeded.
template <class Value> std::string error_text(std::expected<Value, std::string> const& result) {
    return result ? std::string("<succeeded>") : result.error();
}

using zarvo::testing::read_file;
using zarvo::testing::write_file;

inline void write_file(std::filesystem::path const& path, std::span<std::uint8_t const> content) {
    write_file(path,
               std::string_view(reinterpret_cast<char const*>(content.data()), content.size()));
}

} // namespace zarvo::store_tests
