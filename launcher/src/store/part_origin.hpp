#pragma once

// Which version of a pack a partial download belongs to. packs/<name>.part holds the first bytes
// of a pack; packs/<name>.partfor holds the SHA-256 (64 lower-case hexadecimal digits) of the
// pack that download was begun for. A new build can change a pack while a download of its old
// version is cut off: the record lets the next download resume a partial file of the same
// version across any number of checks, and start afresh instead of resuming one of another.
// A partial file without a record (left by an older launcher, or whose record could not be
// written) may be resumed, and its digest failure is then taken as a sign of another version.
//
// The record also holds how many of the .part's first bytes are known to be on the disk: the
// download's appends are flushed only now and then, and a power cut can keep a file's length
// while its unflushed bytes read back as zeros. A download resumes from no further than that
// length. The record is "<digest>\n<length>", the length 20 decimal digits wide so that each
// new length overwrites the old one in place; a record of the digest alone (an older launcher's)
// gives no length, and then the file's size serves.
//
// Thread rules: none of their own. Writers of one pack's .part (the patch run, and the
// background download while no check runs) never run at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

// <root>/packs/<name>.partfor
std::filesystem::path part_origin_path(std::filesystem::path const& root, std::string_view name);

// The digest recorded for packs/<name>.part, or nothing when there is no readable record.
std::optional<std::string> read_part_origin(std::filesystem::path const& root,
                                            std::string_view name);

// The length of packs/<name>.part known to be on the disk, or nothing when the record holds
// none (missing, of an older launcher, or cut).
std::optional<std::uint64_t> read_part_durable_length(std::filesystem::path const& root,
                                                      std::string_view name);

// Records `sha256` as the digest packs/<name>.part was begun for, with 0 bytes on the disk; best
// effort (written in place, flushed, and its folder flushed, so that the .part made just before
// it is on the disk too; a failure or a crash leaves no record, an empty or a cut one, which
// costs at most a fresh download). Blocks for disk flushes.
void record_part_origin(std::filesystem::path const& root, std::string_view name,
                        std::string_view sha256);

// Records that the first `length` bytes of packs/<name>.part are on the disk; the caller has
// flushed them. Overwrites the length in place and flushes the record; a record without room
// for a length (or none) is left as it is. Best effort.
void record_part_durable_length(std::filesystem::path const& root, std::string_view name,
                                std::uint64_t length);

// Removes the record; a missing one is no error.
void forget_part_origin(std::filesystem::path const& root, std::string_view name);

// True when packs/<name>.part was begun for a pack whose digest differs from `sha256`.
bool part_begun_for_another_version(std::filesystem::path const& root, std::string_view name,
                                    std::string_view sha256);

} // namespace zarvo
