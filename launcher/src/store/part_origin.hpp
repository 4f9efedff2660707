#pragma once

// Which version of a pack a partial download belongs to. packs/<name>.part holds the first bytes
// of a pack; packs/<name>.partfor holds the SHA-256 (64 lower-case hexadecimal digits) of the
// pack that download was begun for. A new build can change a pack while a download of its old
// version is cut off: the record lets the next download resume a partial file of the same
// version across any number of checks, and start afresh instead of resuming one of another.
// A partial file without a record (left by an older launcher, or whose record could not be
// written) may be resumed, and its digest failure is then taken as a sign of another version.
//
// Thread rules: none of their own. Writers of one pack's .part (the patch run, and the
// background download while no check runs) never run at once.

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

// Records `sha256` as the digest packs/<name>.part was begun for; best effort (written in place
// and flushed; a failure or a crash leaves no record, an empty or a cut one, which costs at most
// a fresh download).
void record_part_origin(std::filesystem::path const& root, std::string_view name,
                        std::string_view sha256);

// Removes the record; a missing one is no error.
void forget_part_origin(std::filesystem::path const& root, std::string_view name);

// True when packs/<name>.part was begun for a pack whose digest differs from `sha256`.
bool part_begun_for_another_version(std::filesystem::path const& root, std::string_view name,
                                    std::string_view sha256);

} // namespace zarvo
