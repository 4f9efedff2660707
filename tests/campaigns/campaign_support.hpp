#pragma once

// What the kill and fault campaigns share: the seeded random source and the counts they read
// from the environment, the two releases they publish (an update changes, adds and drops packs
// and shards), and the check that an install folder holds exactly one release, right.

#include "store/file_index.hpp"
#include "support/content_builder.hpp"

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace zarvo::testing {

// The seed of a campaign: ZARVO_CAMPAIGN_SEED when set, else a fresh one. Printed with the way
// to repeat the run.
std::uint64_t campaign_seed(std::string_view campaign);

// A whole number from the environment, or `fallback` when the variable is unset or unreadable.
int count_setting(char const* name, int fallback);

// Release 1, or its successor 2 (newer seq and build, one pack changed, one added, one dropped,
// a shard more). Each has base packs and a background group "maps" of two packs.
ContentBuilder campaign_builder(int release);

// Checks that `root` holds `release` as a finished run leaves it: state/current.bin is its
// manifest, every base pack (and, with `with_background`, every grouped pack) has its digest,
// `index` (the index of the last run) has every entry of the release, and no other file is left:
// no .part, .tmp or .own file, no stale pack or shard. Gives a description of the first fault,
// or an empty text.
enum class Background { Absent, Allowed, Complete };
std::string check_install(std::filesystem::path const& root, Release const& release,
                          FileIndex const& index, Background background);

// Copies a folder tree over `to` (removed first), with the files' last-write times.
void copy_tree(std::filesystem::path const& from, std::filesystem::path const& to);

} // namespace zarvo::testing
