#include "patcher/patch_run.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "patcher/http_calls.hpp"
#include "patcher/pack_checks.hpp"
#include "patcher/pack_download.hpp"
#include "patcher/progress.hpp"
#include "patcher/seed_import.hpp"
#include "patcher/shard_sync.hpp"
#include "patcher/verify_repair.hpp"
#include "store/file_descriptor.hpp"
#include "store/file_facts.hpp"
#include "store/part_origin.hpp"
#include "store/saved_manifest.hpp"
#include "store/state_files.hpp"
#include "store/state_updates.hpp"

#include <zopack/utf8.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>

namespace zarvo {
namespace {

constexpr auto latest_timeout = std::chrono::seconds(15);

// Read through a descriptor: a stream over a folder (a seed signature or groups.json standing as a
// folder) throws from its read instead of failing, which would end the check worker.
std::optional<std::vector<std::uint8_t>> read_bytes(std::filesystem::path const& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

// Bytes that are not UTF-8 are no text: reading them as text fails.
std::optional<std::string> read_text(std::filesystem::path const& path) {
    auto bytes = read_bytes(path);
    if (!bytes) {
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    if (!zopack::valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

// A new manifest may give a pack a new digest at the same size; the old file would then pass the
// size-and-time test and stale content would stay in place. Before the new manifest is used, the
// records of every pack whose digest changed are dropped (all records when there was no manifest
// to compare with). Partial downloads stay: the run takes the new manifest at every check until
// one succeeds, and each download knows which version its .part was begun for (part_origin).
void forget_changed_packs(std::filesystem::path const& root, Top const* replaced, Top const& next) {
    update_packstat(root, [&](PackStatMap& stats) {
        if (replaced == nullptr) {
            stats.clear();
            return true;
        }
        for (auto const& [name, info] : next.packs) {
            auto old = replaced->packs.find(name);
            if (old == replaced->packs.end() || old->second.sha256 != info.sha256) {
                stats.erase(name);
            }
        }
        return true;
    });
}

// Fetches and decodes latest.json. The error is the inner one, before any "version server".
std::expected<Latest, Failure> query_latest(PatchContext const& context) {
    GetOptions options;
    options.timeout = latest_timeout;
    auto response = http_get(context.client, join_url(context.base, "latest.json"), options);
    if (!response) {
        return std::unexpected(offline_failure("latest.json", response.error()));
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(
            Failure::other("latest.json: HTTP " + std::to_string(response->status)));
    }
    auto latest = parse_latest(std::string_view(
        reinterpret_cast<char const*>(response->body.data()), response->body.size()));
    if (!latest) {
        return std::unexpected(Failure::other("latest.json: " + latest.error()));
    }
    return std::move(*latest);
}

std::expected<SignedManifest, Failure> fetch_manifest(PatchContext const& context,
                                                      Latest const& latest) {
    GetOptions options;
    options.error_status = ErrorStatus::Fail;
    auto manifest = http_get(context.client, join_url(context.base, latest.manifest), options);
    if (!manifest) {
        return std::unexpected(offline_failure("manifest", manifest.error()));
    }
    auto signature = http_get(context.client, join_url(context.base, latest.sig), options);
    if (!signature) {
        return std::unexpected(offline_failure("manifest", signature.error()));
    }
    std::string signature_text(signature->body.begin(), signature->body.end());
    auto accepted = verify_manifest(manifest->body, signature_text);
    if (!accepted) {
        return std::unexpected(Failure::other(std::move(accepted.error())));
    }
    if (accepted->top.seq != latest.seq || accepted->top.build != latest.build) {
        return std::unexpected(Failure::other("latest.json does not match its manifest"));
    }
    return std::move(*accepted);
}

// The stem of a pack folder entry: the name without ".zop" or ".part", so that pack names with
// dots keep their files; other names ending in "zop" are cut at their first ".".
std::string entry_stem(std::string const& name) {
    if (name.ends_with(".partfor")) {
        return name.substr(0, name.size() - 8);
    }
    if (name.ends_with(".zop")) {
        return name.substr(0, name.size() - 4);
    }
    if (name.ends_with(".part")) {
        return name.substr(0, name.size() - 5);
    }
    return name.substr(0, name.find('.'));
}

// The names of the entries of `folder` that could be read. A folder that cannot be listed gives
// none, and a listing that fails part way ends with what it had: clean-up skips what it cannot
// read rather than fail the check.
std::vector<std::filesystem::path> readable_entries(std::filesystem::path const& folder) {
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    for (std::filesystem::directory_iterator const end; !error && entries != end;
         entries.increment(error)) {
        paths.push_back(entries->path());
    }
    return paths;
}

void clean_packs(std::filesystem::path const& root, Top const& manifest) {
    // Listed by name alone: the folder holds one file per pack, and a routine start lists it.
    bool removed = false;
    for (auto const& name : PackFolder(root).entry_names()) {
        if (!name.ends_with("zop") && !name.ends_with(".part") && !name.ends_with(".partfor")) {
            continue;
        }
        if (!manifest.packs.contains(entry_stem(name))) {
            std::error_code ignored;
            removed = std::filesystem::remove(root / "packs" / name, ignored) || removed;
        }
    }
    if (removed) {
        (void)flush_folder(root / "packs");
    }
}

void clean_shards(std::filesystem::path const& root, Top const& manifest) {
    auto expected = expected_shard_files(manifest.shards);
    bool removed = false;
    for (auto const& path : readable_entries(root / "state" / "index")) {
        if (!expected.contains(path.filename().string())) {
            std::error_code ignored;
            removed = std::filesystem::remove(path, ignored) || removed;
        }
    }
    if (removed) {
        (void)flush_folder(root / "state" / "index");
    }
}

// Partial downloads stay from check to check until their pack is complete. A pack that this run
// found or made complete another way (its file digested or repaired in place) leaves its .part
// of no more use, and so does any complete pack whose .part has a version record, which marks
// the launcher's own download.
void drop_parts_of_complete_packs(std::filesystem::path const& root, Top const& manifest,
                                  PackStatMap const& stats, NameSet const& checked) {
    // Only the packs that have a .part or a record are looked at: one listing of the folder.
    std::set<std::string> stems;
    for (auto const& name : PackFolder(root).entry_names()) {
        if (name.ends_with(".partfor")) {
            stems.insert(name.substr(0, name.size() - 8));
        } else if (name.ends_with(".part")) {
            stems.insert(name.substr(0, name.size() - 5));
        }
    }
    for (auto const& name : stems) {
        auto info = manifest.packs.find(name);
        if (info == manifest.packs.end() ||
            (!checked.contains(name) && !read_part_origin(root, name)) ||
            !pack_unchanged(root, stats, name, info->second.size)) {
            continue;
        }
        std::error_code ignored;
        if (std::filesystem::remove(part_path(root, name), ignored)) {
            (void)flush_folder(root / "packs");
        }
        forget_part_origin(root, name);
    }
}

std::vector<std::string> read_complete_groups(std::filesystem::path const& root) {
    auto text = read_text(root / "state" / "groups.json");
    if (!text) {
        return {};
    }
    auto names = parse_string_list(*text);
    if (!names) {
        return {};
    }
    return *names;
}

// The manifest the run works with, and how it came to be.
struct ManifestState {
    std::optional<SignedManifest> current;
    bool new_manifest = false; // to be saved as state/current.bin at the end
    bool offline = false;      // latest.json failed and the saved manifest serves
};

// Step 1: packs/ and state/index/ exist.
std::expected<void, Failure> make_folders(std::filesystem::path const& root) {
    if (auto made = create_folders_durably(root / "packs"); !made) {
        return std::unexpected(disk_failure(std::move(made.error())).within(root.string()));
    }
    if (auto made = create_folders_durably(root / "state" / "index"); !made) {
        return std::unexpected(disk_failure(std::move(made.error())));
    }
    return {};
}

// Step 3: content shipped beside the program, when its signed manifest is newer than the saved
// one, is imported and becomes the current manifest.
std::expected<void, Failure> import_shipped_content(PatchContext const& context,
                                                    ManifestState& state) {
    auto seed_dir = seed_content_dir(context.app);
    if (!seed_dir) {
        return {};
    }
    auto bytes = read_bytes(*seed_dir / "manifest.json");
    auto signature = read_text(*seed_dir / "manifest.json.sig");
    if (!bytes || !signature) {
        return {};
    }
    auto seed = verify_manifest(*bytes, *signature);
    if (!seed) {
        log_line("bundled content ignored: " + seed.error());
    } else if (!state.current || seed->top.seq > state.current->top.seq) {
        forget_changed_packs(context.root, state.current ? &state.current->top : nullptr,
                             seed->top);
        ZARVO_TRY(import_seed_content(context, *seed_dir, seed->top));
        state.current = std::move(*seed);
        state.new_manifest = true;
    }
    return {};
}

// Step 4.
void emit_query(PatchContext const& context, ManifestState const& state) {
    PatchProgress progress;
    progress.phase = "query";
    progress.build = state.current ? state.current->top.build : std::string();
    emit_patch_progress(context.app, progress);
}

// Steps 5-7: the published build, and its signed manifest when it is newer. Without the content
// host the saved manifest serves, offline; without either the run fails.
std::expected<void, Failure> follow_published_build(PatchContext const& context,
                                                    ManifestState& state) {
    auto latest = query_latest(context);
    if (!latest) {
        if (!state.current) {
            return std::unexpected(
                Failure::offline("version server: " + std::string(latest.error().detail())));
        }
        log_line("version server: " + latest.error().text());
        state.offline = true;
    } else if (!state.current || latest->seq > state.current->top.seq) {
        auto fetched = ZARVO_TRY(fetch_manifest(context, *latest));
        forget_changed_packs(context.root, state.current ? &state.current->top : nullptr,
                             fetched.top);
        state.current = std::move(fetched);
        state.new_manifest = true;
    }
    return {};
}

// Steps 9-11: which packs are fine, which must be digested and which fetched.
struct PackClasses {
    NameSet changed;                        // on disk, its record does not match: digest it
    std::vector<std::string> download_list; // needed and missing, sorted
    std::vector<bool> unchanged;            // per pack, in manifest order: passes its record
};

PackClasses classify_packs(std::filesystem::path const& root, Top const& manifest, bool repairing) {
    auto stats = load_packstat(root);
    auto complete_set = read_complete_groups(root);
    PackClasses classes;
    // The metadata of every pack, through the packs folder opened once.
    std::vector<std::string> pack_names;
    pack_names.reserve(manifest.packs.size());
    for (auto const& [name, info] : manifest.packs) {
        pack_names.push_back(name);
    }
    auto const pack_facts = PackFolder(root).facts_of_all(pack_names);
    std::size_t position = 0;
    classes.unchanged.reserve(manifest.packs.size());
    for (auto const& [name, info] : manifest.packs) {
        auto const& facts = pack_facts[position++];
        bool const unchanged = pack_unchanged(facts, stats, name, info.size);
        classes.unchanged.push_back(unchanged);
        if (unchanged) {
            continue;
        }
        bool needed = info.group.empty() || std::find(complete_set.begin(), complete_set.end(),
                                                      info.group) != complete_set.end();
        bool exists = facts && facts->regular;
        if (needed && exists) {
            classes.changed.insert(name);
        } else if (needed) {
            classes.download_list.push_back(name);
        } else if (exists) {
            if (repairing) {
                classes.changed.insert(name);
            } else {
                std::error_code ignored;
                if (std::filesystem::remove(pack_path(root, name), ignored)) {
                    (void)flush_folder(root / "packs");
                }
            }
        }
    }
    std::sort(classes.download_list.begin(), classes.download_list.end());
    return classes;
}

// Step 12: the changed packs whose digest still matches get fresh records and leave the set.
void refresh_changed_records(PatchContext const& context, Top const& manifest, NameSet& changed) {
    if (changed.empty()) {
        return;
    }
    PackStatMap fresh;
    refresh_pack_stats(changed, context, manifest, fresh);
    update_packstat(context.root, [&](PackStatMap& saved) {
        for (auto const& [name, stat] : fresh) {
            saved[name] = stat;
        }
        return true;
    });
}

// Step 14: room for what is still to come, then the download. The whole sizes queued.
std::expected<std::uint64_t, Failure> download_missing(PatchContext const& context,
                                                       Top const& manifest,
                                                       std::vector<std::string> const& names) {
    auto total = download_total(manifest, names);
    auto partial = partial_bytes_on_disk(names, context.root);
    auto need = partial > total ? 0 : total - partial;
    ZARVO_TRY(check_room(context.root, need));
    ZARVO_TRY(download_packs(context, manifest, names));
    return total;
}

// Step 16: the file index, with one test and fetch of the shards when it cannot be built.
std::expected<FileIndex, Failure>
index_with_one_retry(PatchContext const& context, Top const& manifest, Connectivity connectivity) {
    auto index = build_file_index(manifest, context.root);
    if (!index) {
        log_line("patch: catalog " + index.error() + ": checking the shards");
        ZARVO_TRY(sync_shards(context, manifest.shards, ShardCheck::Verify, connectivity));
        index = build_file_index(manifest, context.root);
        if (!index) {
            return std::unexpected(Failure::other(std::move(index.error())));
        }
    }
    return std::move(*index);
}

// Steps 20-21: records of packs the manifest no longer names go, the .part files of complete
// packs go (`checked`: the packs this run digested or verified), and the complete groups are
// written.
void record_complete_groups(std::filesystem::path const& root, Top const& manifest,
                            NameSet const& checked) {
    auto reduced = update_packstat(root, [&](PackStatMap& stats) {
        auto loaded_count = stats.size();
        stats = prune_packstat(std::move(stats), manifest);
        // Pruning only removes entries: when it removed none, the file already holds this map,
        // and a routine start need not rewrite and flush it.
        return stats.size() != loaded_count;
    });
    drop_parts_of_complete_packs(root, manifest, reduced, checked);
    update_groups_json(root, complete_groups(manifest, root, reduced));
}

} // namespace

std::expected<PatchOutcome, Failure> run_patch(PatchContext const& context, Repair repair) {
    auto const& root = context.root;
    bool const repairing = repair == Repair::Yes;

    ZARVO_TRY(make_folders(root));
    ManifestState state;
    SavedCheck saved_check = SavedCheck::RecordedDigest;
    if (auto saved = read_current_bin(root, &saved_check)) {
        state.current = std::move(*saved);
        if (saved_check == SavedCheck::Signature) {
            // Saved before its record was kept: record it once, so that later starts need not
            // check its signature again.
            record_current_bin(root, *state.current);
        }
    }
    ZARVO_TRY(import_shipped_content(context, state));
    emit_query(context, state);
    ZARVO_TRY(follow_published_build(context, state));
    Top const& manifest = state.current->top;
    bool const offline = state.offline;
    auto const connectivity = offline ? Connectivity::Offline : Connectivity::Online;

    // 8. Shards.
    ZARVO_TRY(sync_shards(context, manifest.shards,
                          repairing ? ShardCheck::Verify : ShardCheck::Skip, connectivity));

    auto classes = classify_packs(root, manifest, repairing);
    // Packs whose files this run digests or verifies.
    NameSet checked = classes.changed;
    // Nothing below touches a pack file nor its record when nothing is to be digested, fetched
    // or repaired (packs that are neither needed nor unchanged may go, and stay absent).
    bool const packs_settled =
        !repairing && classes.changed.empty() && classes.download_list.empty();
    refresh_changed_records(context, manifest, classes.changed);

    // 13. Offline gate: a repair never runs offline.
    if (offline && (repairing || !classes.download_list.empty() || !classes.changed.empty())) {
        return std::unexpected(
            Failure::offline("files are missing or damaged and the patch server is unreachable"));
    }

    PatchOutcome outcome;
    if (!offline && !classes.download_list.empty()) {
        outcome.downloaded = ZARVO_TRY(download_missing(context, manifest, classes.download_list));
    }

    // 15. Verify.
    auto verify_set = repairing ? existing_pack_files(manifest, root) : classes.changed;
    checked.insert(verify_set.begin(), verify_set.end());
    if (!verify_set.empty()) {
        outcome.repaired = ZARVO_TRY(verify_and_repair(context, manifest, verify_set));
    }

    auto index = ZARVO_TRY(index_with_one_retry(context, manifest, connectivity));

    // 17. Saved manifest.
    if (state.new_manifest) {
        if (auto written = write_current_bin(root, *state.current); !written) {
            return std::unexpected(disk_failure(std::move(written.error())));
        }
    }

    // 18-19. Files the manifest does not name.
    clean_packs(root, manifest);
    clean_shards(root, manifest);
    record_complete_groups(root, manifest, checked);

    outcome.manifest = std::move(state.current->top);
    outcome.index = std::move(index);
    outcome.offline = offline;
    if (packs_settled) {
        outcome.verified_present = std::move(classes.unchanged);
    }
    return outcome;
}

} // namespace zarvo
