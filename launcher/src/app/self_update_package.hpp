#pragma once

// Reading a release package of the launcher: a gzip-compressed tar of the installed tree, its
// paths relative to the install prefix ("bin/zarvo-launcher", "share/applications/..."). The
// reader is strict and all-or-nothing: a package with any entry that is not a regular file or a
// folder (a symbolic or hard link, a device, a FIFO), an absolute path, a ".." component, the
// same path twice, or a size beyond the limits below is refused whole, before anything is
// written. "." components and a leading "./" are dropped.
//
// Pure function of its input (libarchive reads from memory); safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zarvo {

enum class PackageEntryKind { Folder, File };

struct PackageEntry {
    std::filesystem::path path; // relative, without "." or ".." components
    PackageEntryKind kind = PackageEntryKind::File;
    unsigned mode = 0;    // permission bits only (0777); set-id and sticky bits are dropped
    std::string contents; // a file's bytes; empty for a folder
};

// Limits that keep a hostile package from exhausting memory while it is unpacked.
inline constexpr std::uint64_t package_unpacked_limit = 1024ull * 1024 * 1024;
inline constexpr std::size_t package_entry_limit = 10000;

// The entries in the package's order. Errors, each beginning with "package: ": not a
// gzip-compressed tar (with libarchive's reason), a damaged or truncated archive, a refused
// entry (naming its path and why), an archive beyond the limits.
std::expected<std::vector<PackageEntry>, std::string>
read_package(std::span<std::uint8_t const> bytes);

} // namespace zarvo
