/*
 * Finds a content folder that came with the program and brings its shards and packs into the
 * install folder. import_seed_content copies absent shards one by one, then spreads import_pack
 * over the pool and merges the results into the saved pack records once the tasks are back. The
 * tasks share one SeedImport, adding to its atomic byte count and storing a disk failure under its
 * mutex. A pack gets a record only if its old one still holds or its digest matches the seed
 * manifest.
 */
#include "patcher/seed_import.hpp"

#include "base/env.hpp"
#include "patcher/progress.hpp"
#include "patcher/worker_pool.hpp"
#include "store/file_descriptor.hpp"
#include "store/file_facts.hpp"
#include "store/state_updates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace zarvo {
namespace {

// The link names the running program's own file. If it cannot be read, the two candidates built
// from it are simply left out.
std::optional<std::filesystem::path> executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    return path;
}

// Compares file identity rather than path text, so two hard links to one file count as the same.
// An error, such as a target that does not exist yet, counts as different.
bool same_file(std::filesystem::path const& first, std::filesystem::path const& second) {
    std::error_code error;
    bool same = std::filesystem::equivalent(first, second, error);
    return !error && same;
}

} // namespace

std::optional<std::filesystem::path> seed_content_dir(AppHandle const& app) {
    std::vector<std::filesystem::path> candidates;
    // A path must not be built from a null pointer, so getenv is used only after env_switch has
    // accepted the name.
    if (env_switch("ZO_CONTENT_DIR")) {
        candidates.emplace_back(std::getenv("ZO_CONTENT_DIR"));
    }
    if (auto resources = app.resource_dir(); !resources.empty()) {
        candidates.push_back(resources / "content");
    }
    if (auto executable = executable_path(); executable && executable->has_parent_path()) {
        auto folder = executable->parent_path();
        candidates.push_back(folder / "content");
        // For a program in /a/b/c/d this resolves to /a/content.
        candidates.push_back(folder / "../../../content");
    }
    if (env_switch("APPIMAGE")) {
        std::filesystem::path image(std::getenv("APPIMAGE"));
        if (image.has_parent_path()) {
            candidates.push_back(image.parent_path() / "content");
        }
    }
    for (auto const& candidate : candidates) {
        if (is_regular_file_path(candidate / "manifest.json")) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Flushes a copied file's bytes, so that a record of it never outlives them in a power cut.
bool flush_file(std::filesystem::path const& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return file.valid() && ::fsync(file.get()) == 0;
}

bool seed_pack_exists(std::filesystem::path const& seed_dir, std::string const& name) {
    return is_regular_file_path(pack_path(seed_dir, name));
}

// A pack that cannot be placed or fails its digest comes back without a stat, which makes the
// caller drop its record; the other packs still go on.
PackImportResult import_pack(std::string const& name, PackInfo const& info, SeedImport& shared) {
    PackImportResult result{name, std::nullopt};
    auto source = pack_path(shared.seed_dir, name);
    auto target = pack_path(shared.root, name);
    if (pack_unchanged(shared.root, shared.stats, name, info.size)) {
        // at() throws for an unknown name, so this relies on pack_unchanged accepting only packs
        // that have a record in these statistics.
        result.stat = shared.stats.at(name);
    } else {
        // When the install folder is the seed folder, source and target are one file: removing
        // the target would delete the shipped pack itself, so it is only digested.
        bool in_place = same_file(source, target);
        bool placed = in_place;
        if (!in_place) {
            std::error_code ignored;
            // linkat refuses a target name that already exists, so a stale pack has to go first.
            std::filesystem::remove(target, ignored);
            // A seed pack may itself be a symbolic link; the install links the file it names,
            // not the link, whose relative target would not resolve from the install folder.
            placed = ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(),
                              AT_SYMLINK_FOLLOW) == 0;
            if (!placed) {
                std::error_code copy_error;
                // Hard links cannot cross file systems, for instance, so a failed link falls back
                // to a copy. The copy counts as placed only after its bytes are flushed, and a
                // partial one is removed.
                std::filesystem::copy_file(
                    source, target, std::filesystem::copy_options::overwrite_existing, copy_error);
                placed = !copy_error && flush_file(target);
                if (!placed) {
                    std::filesystem::remove(target, ignored);
                    auto failure = disk_failure(copy_error);
                    // Other kinds of failure are not kept; the pack then just ends up without a
                    // record.
                    if (failure.kind() == FailureKind::Disk) {
                        std::lock_guard guard(shared.error_mutex);
                        shared.error = std::move(failure);
                    }
                }
            }
        }
        if (placed) {
            // The digest is taken from the target, so it covers the bytes that actually arrived,
            // including any copying error.
            auto digest = sha256_file(target);
            if (!digest || *digest != info.sha256) {
                if (!in_place) {
                    std::error_code ignored;
                    std::filesystem::remove(target, ignored);
                }
            } else if (auto facts = file_facts(target); facts && facts->mtime_ns) {
                result.stat = PackStat{facts->size, *facts->mtime_ns};
            }
        }
    }
    // fetch_add returns the count before the addition, so the size is added again: at 100, a pack
    // of 50 reports 150. Failed packs count too, which lets the sum reach the total. Events from
    // different threads may arrive out of order.
    auto done = shared.done.fetch_add(info.size) + info.size;
    PatchProgress progress;
    progress.phase = "import";
    progress.done = done;
    progress.total = shared.total;
    progress.build = shared.manifest.build;
    progress.seq = shared.manifest.seq;
    emit_patch_progress(shared.app, progress);
    return result;
}

std::expected<void, Failure> import_seed_content(PatchContext const& context,
                                                 std::filesystem::path const& seed_dir,
                                                 Top const& seed_manifest) {
    for (auto const& shard : seed_manifest.shards) {
        auto target = shard_index_path(context.root, shard.id);
        // Presence is enough here; the content of an existing shard is neither read nor replaced.
        if (is_regular_file_path(target)) {
            continue;
        }
        if (auto made = create_folders_durably(target.parent_path()); !made) {
            return std::unexpected(disk_failure(std::move(made.error())));
        }
        std::error_code error;
        std::filesystem::copy_file(seed_dir / "index" / (shard.id + ".json.gz"), target,
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (!error && !flush_file(target)) {
            error = std::error_code(errno, std::generic_category());
        }
        if (error) {
            return std::unexpected(disk_failure(error).within("shard " + shard.id));
        }
        // The file's bytes were flushed above; the folder is flushed as well so that the new name
        // also survives a power cut.
        if (auto flushed = flush_folder(target.parent_path()); !flushed) {
            return std::unexpected(disk_failure(std::move(flushed.error())));
        }
    }

    std::uint64_t total = 0;
    std::vector<std::pair<std::string, PackInfo>> present;
    // The manifest may list packs that the seed folder does not hold. With sizes 10, 20 and 30 and
    // the second one absent, the total is 40, and the absent pack's saved record stays untouched.
    for (auto const& [name, info] : seed_manifest.packs) {
        if (seed_pack_exists(seed_dir, name)) {
            total += info.size;
            present.emplace_back(name, info);
        }
    }

    auto stats = load_packstat(context.root);
    SeedImport shared{context.app, context.root, seed_dir, seed_manifest, stats, total};
    auto results = parallel_map(present, [&](std::pair<std::string, PackInfo> const& pack) {
        return import_pack(pack.first, pack.second, shared);
    });
    std::optional<Failure> error;
    {
        std::lock_guard guard(shared.error_mutex);
        error = std::move(shared.error);
    }

    // The packs linked or copied in (and the ones removed) are on the disk before their records.
    (void)flush_folder(context.root / "packs");
    {
        // The background download may still be saving its last pack when a check starts; the
        // merge reads the file afresh under the shared lock so that neither update is lost.
        update_packstat(context.root, [&](PackStatMap& merged) {
            // Only names handled in this import are set or erased, so records of other packs in
            // the freshly read map survive.
            for (auto& result : results) {
                if (result.stat) {
                    merged[result.name] = *result.stat;
                } else {
                    merged.erase(result.name);
                }
            }
            return true;
        });
    }
    // Returned only now, so that the packs that did succeed keep their records.
    if (error) {
        return std::unexpected(std::move(*error));
    }
    return {};
}

} // namespace zarvo
