#include "patcher/pack_download.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "patcher/pack_checks.hpp"
#include "patcher/part_download.hpp"
#include "patcher/progress.hpp"
#include "store/file_facts.hpp"
#include "store/part_origin.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvo {
namespace {

constexpr std::size_t transfer_buffer_size = 256 * 1024;
constexpr int pass_count = 4;

using Clock = std::chrono::steady_clock;

// The state of one pass over the list.
struct Pass {
    PatchContext const& context;
    Top const& manifest;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    double speed = 0.0;
    Clock::time_point last_event{};
    std::uint64_t done_at_last_event = 0;
    // Entries recorded in this pass and not yet on disk; each save merges them into the file as
    // it is at that moment.
    PackStatMap pending{};

    void emit(std::uint64_t event_done) const {
        PatchProgress progress;
        progress.phase = "download";
        progress.done = event_done;
        progress.total = total;
        progress.speed = speed;
        progress.build = manifest.build;
        progress.seq = manifest.seq;
        emit_patch_progress(context.app, progress);
    }

    void maybe_emit() {
        auto now = Clock::now();
        double seconds = std::chrono::duration<double>(now - last_event).count();
        if (seconds < 0) {
            seconds = 0;
        }
        if (seconds < 0.25) {
            return;
        }
        double sample = static_cast<double>(done - done_at_last_event) / seconds;
        speed = speed == 0.0 ? sample : 0.7 * speed + 0.3 * sample;
        last_event = now;
        done_at_last_event = done;
        emit(done);
    }

    void save_stats() {
        record_pack_stats(context.root, pending);
        pending.clear();
    }
};

// The download's failure in the patch run's words.
Failure part_failure(std::string const& name, PartFailure failure) {
    switch (failure.stage) {
    case PartStage::Status:
        return Failure::other("pack " + name + ": HTTP " + std::to_string(failure.status));
    case PartStage::Transfer:
        if (failure.http.stage == net::HttpErrorStage::Body) {
            return Failure::offline("pack " + name + ": " + failure.http.description);
        }
        return offline_failure("pack " + name, failure.http);
    case PartStage::NoAnswer:
        // The transfer ended before its head: nothing was received to write.
        return Failure::offline("pack " + name + ": the transfer ended before its answer");
    case PartStage::Open:
    case PartStage::Write:
    case PartStage::Flush:
    case PartStage::Close:
    case PartStage::Digest:
        break;
    }
    return disk_failure(std::move(failure.io));
}

// Streams the pack into its .part file from byte `have` on, and gives the SHA-256 of the whole
// file. A server that ignores the range (200 to a ranged request) rewrites the file from the first
// byte.
std::expected<std::string, Failure> fetch_part(Pass& pass, std::string const& name,
                                               std::uint64_t have) {
    PartDownload download;
    download.url = join_url(pass.context.base, "packs/" + name + ".zop");
    download.root = pass.context.root;
    download.name = name;
    download.pack_digest = pass.manifest.packs.at(name).sha256;
    download.have = have;
    download.max_piece = transfer_buffer_size;
    download.on_start = [&](std::uint64_t start) {
        if (start < have) {
            pass.done -= have;
        }
    };
    download.on_piece = [&](std::uint64_t piece, std::uint64_t) {
        pass.done += piece;
        pass.maybe_emit();
    };
    auto fetched = download_part(pass.context.client, download);
    if (!fetched) {
        return std::unexpected(part_failure(name, std::move(fetched.error())));
    }
    return std::move(fetched->digest);
}

// The SHA-256 of the whole .part: fetched from byte `have` on, or taken as it is when the file is
// full length already (an empty pack's is created empty).
std::expected<std::string, Failure> complete_part(Pass& pass, std::string const& name,
                                                  std::uint64_t have) {
    auto const& info = pass.manifest.packs.at(name);
    if (have < info.size) {
        return fetch_part(pass, name, have);
    }
    auto digest = digest_whole_part(pass.context.root, name, info.size, info.sha256);
    if (!digest) {
        return std::unexpected(part_failure(name, std::move(digest.error())));
    }
    return std::move(*digest);
}

std::expected<void, Failure> download_one(Pass& pass, std::string const& name) {
    auto const& info = pass.manifest.packs.at(name);
    auto const& root = pass.context.root;
    auto part = part_path(root, name);
    auto target = pack_path(root, name);

    // A .part begun for another version of the pack is dropped here, never resumed.
    std::uint64_t have = resumable_part_length(root, name, info.sha256);
    if (have > info.size) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        have = 0;
    }
    pass.done += have;

    if (auto facts = file_facts(target); facts && facts->mtime_ns) {
        if (auto digest = sha256_file(target); digest && *digest == info.sha256) {
            pass.pending[name] = PackStat{facts->size, *facts->mtime_ns};
            pass.done = saturating_add(pass.done, info.size);
            return {};
        }
    }

    // A .part without a record of its version (left by an older launcher) may be of another one:
    // when its digest fails, the pack is fetched afresh at once instead of failing the check
    // over a file the launcher itself left behind.
    bool const unrecorded_resume = have > 0 && !read_part_origin(root, name);
    std::string digest = ZARVO_TRY(complete_part(pass, name, have));
    if (digest != info.sha256 && unrecorded_resume) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        pass.done -= std::min(pass.done, have);
        digest = ZARVO_TRY(complete_part(pass, name, 0));
    }
    if (auto placed = place_part(root, name, digest, info.sha256); !placed) {
        if (placed.error().failure == PlaceFailure::Mismatch) {
            return std::unexpected(
                Failure::mismatch("pack " + name + ": hash mismatch (deleted, try again)"));
        }
        return std::unexpected(disk_failure(std::move(placed.error().io)));
    }
    if (auto facts = file_facts(target); facts && facts->mtime_ns) {
        pass.pending[name] = PackStat{facts->size, *facts->mtime_ns};
    }
    pass.save_stats();
    return {};
}

std::expected<void, Failure> run_pass(PatchContext const& context, Top const& manifest,
                                      std::vector<std::string> const& names) {
    Pass pass{context, manifest};
    pass.total = download_total(manifest, names);
    pass.last_event = Clock::now();
    for (auto const& name : names) {
        ZARVO_TRY(download_one(pass, name));
    }
    pass.emit(pass.total);
    return {};
}

// The longest each pack's .part has been in this check. A pass after which some .part is longer
// than ever before in the check made progress; a pack moved into place has no .part and adds none.
class DownloadProgress {
public:
    DownloadProgress(std::filesystem::path const& root, std::vector<std::string> const& names)
        : root_(root), names_(names) {
        for (auto const& name : names_) {
            longest_[name] = part_length(name);
        }
    }

    // Records the lengths after a pass; true when some .part is longer than at any earlier point.
    bool advanced() {
        bool progress = false;
        for (auto const& name : names_) {
            auto const length = part_length(name);
            auto& longest = longest_[name];
            if (length > longest) {
                longest = length;
                progress = true;
            }
        }
        return progress;
    }

private:
    std::uint64_t part_length(std::string const& name) const {
        auto facts = file_facts(part_path(root_, name));
        return facts ? facts->size : 0;
    }

    std::filesystem::path const& root_;
    std::vector<std::string> const& names_;
    std::unordered_map<std::string, std::uint64_t> longest_;
};

} // namespace

std::expected<void, Failure> download_packs(PatchContext const& context, Top const& manifest,
                                            std::vector<std::string> const& names) {
    DownloadProgress progress(context.root, names);
    // Only a pass that took no pack further uses up one of the tries.
    for (int attempt = 1;;) {
        auto outcome = run_pass(context, manifest, names);
        if (outcome) {
            return outcome;
        }
        auto const kind = outcome.error().kind();
        if (kind == FailureKind::Disk || kind == FailureKind::Mismatch) {
            return outcome;
        }
        if (!progress.advanced()) {
            if (attempt == pass_count) {
                return outcome;
            }
            ++attempt;
        }
        auto wait = 2 * std::max(attempt - 1, 1);
        log_line("patch: " + outcome.error().text() + " (try " + std::to_string(attempt) + " of " +
                 std::to_string(pass_count) + " in " + std::to_string(wait) + " s)");
        context.wait(std::chrono::seconds(wait));
    }
}

} // namespace zarvo
