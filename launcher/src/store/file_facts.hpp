#pragma once

// The metadata questions the patch run and the background download ask of pack and shard files,
// with links followed: the length, the last-write time in nanoseconds since the Unix epoch (absent
// before 1970, so such a file never gets or matches a PackStat), and whether a path is a regular
// file (readable metadata, links followed, and a regular file: a folder, FIFO, socket or device is
// none, so nothing later blocks opening it). Any thread.

#include "store/file_descriptor.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The packs folder of an install, opened once, so that the facts of many packs/<name>.zop files
// are read by name relative to it instead of walking the whole path (and building it) per pack:
// a routine start asks this of every pack. When the folder cannot be opened, each question falls
// back to the whole path. One owner; the questions may come from any thread.
class PackFolder {
public:
    explicit PackFolder(std::filesystem::path root);
    std::optional<FileFacts> pack_facts(std::string_view name) const;
    // The facts of every name, in order.
    std::vector<std::optional<FileFacts>> facts_of_all(std::vector<std::string> const& names) const;
    // The names of the folder's entries, links not followed; nothing when it cannot be listed.
    // Entries that vanish meanwhile may or may not be listed.
    std::vector<std::string> entry_names() const;

private:
    std::filesystem::path root_;
    FileDescriptor folder_;
};

} // namespace zarvo
