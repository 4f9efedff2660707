#pragma once

// The metadata questions the patch run and the background download ask of pack and shard files,
// with links followed: the length, the last-write time in nanoseconds since the Unix epoch (absent
// before 1970, so such a file never gets or matches a PackStat), and whether a path is a regular
// file (readable metadata, links followed, and a regular file: a folder, FIFO, socket or device is
// none, so nothing later blocks opening it). Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zarvo {

struct FileFacts {
    std::uint64_t size = 0;
    std::optional<unsigned __int128> mtime_ns; // absent before 1970-01-01 00:00:00 UTC
    bool directory = false;
    bool regular = false; // a regular file: not a folder, FIFO, socket or device
};

// Nothing when the metadata cannot be read.
std::optional<FileFacts> file_facts(std::filesystem::path const& path);

bool is_regular_file_path(std::filesystem::path const& path);

} // namespace zarvo
