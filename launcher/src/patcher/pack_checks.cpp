/*
 * Judges whether packs, groups and free space allow a download to be skipped or started, and sorts
 * system and network errors into failure kinds. The quick test compares a pack's length and
 * last-write time with its `PackStat`; `refresh_pack_stats` renews that record only after the
 * file's SHA-256 has matched the manifest. `complete_groups` rests on the quick test, so a pack
 * without a record makes its group incomplete even when its file is right. Nothing is kept between
 * calls: the state lives in the sets and maps that the caller passes in.
 */
#include "patcher/pack_checks.hpp"

#include "base/env.hpp"
#include "patcher/patch_context.hpp"
#include "store/file_facts.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zarvo {
namespace {

// Has to stay free beyond the bytes asked for, so even a need of 0 fails on a volume with less
// than this left.
constexpr std::uint64_t room_margin = 64ull * 1024 * 1024;

// Megabytes for the room text: rounded to the nearest whole number, a tie going to the even one.
std::string whole_megabytes(std::uint64_t bytes) {
    // Decimal megabytes, so the 64 MiB margin alone (67,108,864 bytes) shows as 67.
    double value = std::nearbyint(static_cast<double>(bytes) / 1'000'000.0);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
}

} // namespace

Failure disk_failure(IoError error) {
    switch (error.code) {
    case ENOSPC:
    case EDQUOT:
        return Failure::disk_full(error.message);
    case EACCES:
    case EPERM:
    case EROFS:
        return Failure::disk_not_writable(error.message);
    default:
        return Failure::other(std::move(error.message));
    }
}

Failure disk_failure(std::error_code error) {
    // Only the values of these two categories are read as errno. A number from another category
    // could equal ENOSPC by chance, so such an error goes on with code 0, which no case matches,
    // and ends as kind Other.
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return disk_failure(IoError::from_errno(error.value()));
    }
    return disk_failure(IoError{0, error.message()});
}

std::string disk_error_text(IoError error) {
    return disk_failure(std::move(error)).text();
}

std::string disk_error_text(std::error_code error) {
    return disk_failure(error).text();
}

Failure offline_failure(std::string_view context, net::HttpError const& error) {
    std::string text(context);
    text += ": ";
    text += error.description;
    if (error.is_connect() || error.is_timeout()) {
        return Failure::offline(text);
    }
    return Failure::other(std::move(text));
}

std::string offline_error_text(std::string_view context, net::HttpError const& error) {
    return offline_failure(context, error).text();
}

std::string join_url(std::string_view base, std::string_view path) {
    // Only the base is trimmed: "a//" with "b" gives "a/b", but "a" with "/b" gives "a//b". An
    // empty base gives "/b".
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    std::string url(base);
    url += '/';
    url += path;
    return url;
}

namespace {

// Facts that could not be read, or that lack a write time, count as changed. `expected_size` is
// tested as well as the record, so a file untouched since it was recorded still fails once the
// caller expects another length.
bool facts_unchanged(std::optional<FileFacts> const& facts, PackStat const& recorded,
                     std::uint64_t expected_size) {
    return facts && facts->mtime_ns && facts->size == recorded.size &&
           *facts->mtime_ns == recorded.mtime && facts->size == expected_size;
}

} // namespace

bool pack_unchanged(PackFolder const& packs, PackStatMap const& stats, std::string const& name,
                    std::uint64_t expected_size) {
    auto entry = stats.find(name);
    // The record is looked up first, so a pack without one costs no file access.
    return entry != stats.end() &&
           facts_unchanged(packs.pack_facts(name), entry->second, expected_size);
}

bool pack_unchanged(std::optional<FileFacts> const& facts, PackStatMap const& stats,
                    std::string const& name, std::uint64_t expected_size) {
    auto entry = stats.find(name);
    return entry != stats.end() && facts_unchanged(facts, entry->second, expected_size);
}

bool pack_unchanged(std::filesystem::path const& root, PackStatMap const& stats,
                    std::string const& name, std::uint64_t expected_size) {
    auto entry = stats.find(name);
    if (entry == stats.end()) {
        return false;
    }
    auto facts = file_facts(pack_path(root, name));
    if (!facts || !facts->mtime_ns) {
        return false;
    }
    return facts->size == entry->second.size && *facts->mtime_ns == entry->second.mtime &&
           facts->size == expected_size;
}

// A remainder of exactly the margin passes. With 100,000,000 bytes needed and 150,000,000 free,
// 50,000,000 would remain, less than the margin, and the text says "needs 167 MB, 150 MB free".
std::expected<void, Failure> check_room_with_free(std::filesystem::path const& root,
                                                  std::uint64_t needed, std::uint64_t free) {
    // Compared without the sum, which could wrap for a need near 2^64.
    if (free < needed || free - needed < room_margin) {
        // The text names what was asked for, margin included: "needs 30 MB, 42 MB free" would
        // read as a contradiction to the player.
        std::uint64_t const asked =
            needed > UINT64_MAX - room_margin ? UINT64_MAX : needed + room_margin;
        return std::unexpected(Failure::disk_full("needs " + whole_megabytes(asked) + " MB, " +
                                                  whole_megabytes(free) + " MB free in " +
                                                  root.string()));
    }
    return {};
}

std::expected<void, Failure> check_room(std::filesystem::path const& root, std::uint64_t needed) {
    if (env_switch("ZO_TEST") && env_switch("ZO_TEST_SKIP_ROOM")) {
        return {};
    }
    struct statvfs volume {};
    // A volume that cannot be queried does not block the download; if it is full, the failed write
    // reports that through `disk_failure`.
    if (::statvfs(root.c_str(), &volume) != 0) {
        return {};
    }
    // `f_bavail` counts the blocks open to unprivileged users, in units of `f_frsize`; the cast
    // comes first so that the product is formed in 64 bits.
    auto free = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    return check_room_with_free(root, needed, free);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    // The builtin returns true on overflow and leaves the wrapped value in `sum`, which is then
    // passed over for the maximum.
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t download_total(Top const& manifest, std::vector<std::string> const& names) {
    std::uint64_t total = 0;
    for (auto const& name : names) {
        // `at` throws for a name that the manifest lacks. A name listed twice is counted twice.
        total = saturating_add(total, manifest.packs.at(name).size);
    }
    return total;
}

std::uint64_t partial_bytes_on_disk(std::vector<std::string> const& names,
                                    std::filesystem::path const& root) {
    std::uint64_t sum = 0;
    for (auto const& name : names) {
        if (auto facts = file_facts(part_path(root, name))) {
            sum = saturating_add(sum, facts->size);
        }
    }
    return sum;
}

// A name stays in `changed` when its file cannot be hashed, when the manifest does not know it or
// when the digest differs. The file is read in full, unlike in `pack_unchanged`.
void refresh_pack_stats(NameSet& changed, PatchContext const& context, Top const& manifest,
                        PackStatMap& stats) {
    for (auto it = changed.begin(); it != changed.end();) {
        auto const& name = *it;
        auto path = pack_path(context.root, name);
        auto digest = sha256_file(path);
        auto info = manifest.packs.find(name);
        if (!digest || info == manifest.packs.end() || *digest != info->second.sha256) {
            ++it;
            continue;
        }
        // Without a write time the name still leaves the set, and `stats` keeps whatever entry it
        // had.
        if (auto facts = file_facts(path); facts && facts->mtime_ns) {
            stats[name] = PackStat{facts->size, *facts->mtime_ns};
        }
        // `name` refers into the element erased here, so its last use has to come before this
        // line. `erase` gives the next position, which is why the loop header does not advance.
        it = changed.erase(it);
    }
}

PackStatMap prune_packstat(PackStatMap stats, Top const& manifest) {
    std::erase_if(stats, [&](auto const& entry) { return !manifest.packs.contains(entry.first); });
    return stats;
}

NameSet existing_pack_files(Top const& manifest, std::filesystem::path const& root) {
    NameSet names;
    for (auto const& [name, info] : manifest.packs) {
        // Presence only: a file with the wrong length or contents is listed too.
        if (is_regular_file_path(pack_path(root, name))) {
            names.insert(name);
        }
    }
    return names;
}

NameSet expected_shard_files(std::vector<ShardRef> const& shards) {
    NameSet names;
    for (auto const& shard : shards) {
        names.insert(shard.id + ".json.gz");
    }
    return names;
}

// Stops at the first pack of the group that fails the quick test. A group to which no pack belongs
// passes, so `complete_groups` lists it.
bool group_filter(std::string const& group, Top const& manifest, std::filesystem::path const& root,
                  PackStatMap const& stats) {
    PackFolder const packs(root);
    for (auto const& [name, info] : manifest.packs) {
        if (info.group == group && !pack_unchanged(packs, stats, name, info.size)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> complete_groups(Top const& manifest, std::filesystem::path const& root,
                                         PackStatMap const& stats) {
    std::vector<std::string> names;
    for (auto const& group : manifest.groups) {
        if (group_filter(group, manifest, root, stats)) {
            names.push_back(group);
        }
    }
    return names;
}

} // namespace zarvo
