#include "patcher/pack_download.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "patcher/pack_checks.hpp"
#include "patcher/part_download.hpp"
#include "patcher/progress.hpp"
#include "store/file_descriptor.hpp"
#include "store/file_facts.hpp"
#include "store/part_origin.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvo {
namespace {

constexpr std::size_t transfer_buffer_size = 256 * 1024;
constexpr int pass_count = 4;

using Clock = std::chrono::steady_clock;

// A pack whose every byte is in its .part file and whose digest matched, to be made durable and
// moved into place.
struct FinishedPart {
    std::string name;
    std::string digest;
    FileDescriptor file; // to flush and close; none for a .part file found full length
};

// Flushes finished .part files to the disk and moves them into place, one at a time in list
// order, on a thread of its own, while the next pack is transferred: the network does not wait
// for the disk. A pack counts as downloaded (renamed into place, its PackStat recorded and saved)
// only once its bytes are on the disk. The first failure is kept; the packs handed over after it
// are left as .part files for the next pass, and the pass stops its transfer in flight.
class PartFinisher {
public:
    explicit PartFinisher(std::filesystem::path root) : root_(std::move(root)) {}
    PartFinisher(PartFinisher const&) = delete;
    PartFinisher& operator=(PartFinisher const&) = delete;
    ~PartFinisher() { (void)drain(); }

    void add(FinishedPart part) {
        {
            std::lock_guard guard(mutex_);
            queue_.push_back(std::move(part));
            if (!thread_.joinable()) {
                thread_ = std::thread([this] { run(); });
            }
        }
        wake_.notify_one();
    }

    // A PackStat found without a download (a complete pack file): saved with the next pack that
    // this pass moves into place, dropped with the pass otherwise.
    void record(std::string const& name, PackStat stat) {
        std::lock_guard guard(mutex_);
        pending_[name] = stat;
    }

    bool failed() const { return failed_.load(); }

    // Waits until every pack handed over is in place; the first failure otherwise.
    std::optional<Failure> drain() {
        {
            std::lock_guard guard(mutex_);
            draining_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard guard(mutex_);
        draining_ = false;
        return failure_;
    }

private:
    void run() {
        while (true) {
            FinishedPart part;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return draining_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;
                }
                part = std::move(queue_.front());
                queue_.pop_front();
                if (failure_) {
                    continue; // its .part file stays for the next pass
                }
            }
            if (auto finished = finish(part); !finished) {
                std::lock_guard guard(mutex_);
                failure_ = std::move(finished.error());
                failed_.store(true);
            }
        }
    }

    std::expected<void, Failure> finish(FinishedPart& part) {
        if (part.file.valid()) {
            if (::fsync(part.file.get()) != 0) {
                return std::unexpected(disk_failure(IoError::from_errno(errno)));
            }
            if (auto closed = part.file.close(); !closed) {
                return std::unexpected(disk_failure(std::move(closed.error())));
            }
        }
        // The digest matched already: this is the rename into place.
        if (auto placed = place_part(root_, part.name, part.digest, part.digest); !placed) {
            return std::unexpected(disk_failure(std::move(placed.error().io)));
        }
        PackStatMap saved_now;
        {
            std::lock_guard guard(mutex_);
            if (auto facts = file_facts(pack_path(root_, part.name)); facts && facts->mtime_ns) {
                pending_[part.name] = PackStat{facts->size, *facts->mtime_ns};
            }
            saved_now.swap(pending_);
        }
        record_pack_stats(root_, saved_now);
        return {};
    }

    std::filesystem::path root_;
    std::thread thread_;
    std::mutex mutex_; // guards the members below
    std::condition_variable wake_;
    std::deque<FinishedPart> queue_;
    PackStatMap pending_; // recorded in this pass and not yet saved
    std::optional<Failure> failure_;
    bool draining_ = false;
    std::atomic<bool> failed_{false};
};

// The state of one pass over the list.
struct Pass {
    PatchContext const& context;
    Top const& manifest;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    double speed = 0.0;
    Clock::time_point last_event{};
    std::uint64_t done_at_last_event = 0;
    PartFinisher finisher{context.root};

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
};

// What a finished transfer leaves: the digest of the whole .part file and the file, still open,
// for the finisher to flush.
struct FetchedPart {
    std::string digest;
    FileDescriptor file;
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
// file with the file, unflushed. A server that ignores the range (200 to a ranged request)
// rewrites the file from the first byte. The transfer stops when the finisher has failed on an
// earlier pack, whose failure is then the pass's.
std::expected<FetchedPart, Failure> fetch_part(Pass& pass, std::string const& name,
                                               std::uint64_t have) {
    PartDownload download;
    download.url = join_url(pass.context.base, "packs/" + name + ".zop");
    download.root = pass.context.root;
    download.name = name;
    download.pack_digest = pass.manifest.packs.at(name).sha256;
    download.have = have;
    download.max_piece = transfer_buffer_size;
    download.write_behind = false;
    download.defer_flush = true;
    download.should_stop = [&] { return pass.finisher.failed(); };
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
    if (fetched->stopped) {
        // Only the finisher's failure stops a transfer here; the pass reports that one.
        return std::unexpected(Failure::other("pack " + name + ": stopped"));
    }
    return FetchedPart{std::move(fetched->digest), std::move(fetched->unflushed)};
}

// The SHA-256 of the whole .part: fetched from byte `have` on (the file comes back unflushed), or
// taken as it is when the file is full length already (an empty pack's is created empty).
std::expected<FetchedPart, Failure> complete_part(Pass& pass, std::string const& name,
                                                  std::uint64_t have) {
    auto const& info = pass.manifest.packs.at(name);
    if (have < info.size) {
        return fetch_part(pass, name, have);
    }
    auto digest = digest_whole_part(pass.context.root, name, info.size, info.sha256);
    if (!digest) {
        return std::unexpected(part_failure(name, std::move(digest.error())));
    }
    return FetchedPart{std::move(*digest), FileDescriptor()};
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
            pass.finisher.record(name, PackStat{facts->size, *facts->mtime_ns});
            pass.done = saturating_add(pass.done, info.size);
            return {};
        }
    }

    // A .part without a record of its version (left by an older launcher) may be of another one:
    // when its digest fails, the pack is fetched afresh at once instead of failing the check
    // over a file the launcher itself left behind.
    bool const unrecorded_resume = have > 0 && !read_part_origin(root, name);
    FetchedPart fetched = ZARVO_TRY(complete_part(pass, name, have));
    if (fetched.digest != info.sha256 && unrecorded_resume) {
        fetched.file.reset();
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        pass.done -= std::min(pass.done, have);
        fetched = ZARVO_TRY(complete_part(pass, name, 0));
    }
    if (fetched.digest != info.sha256) {
        fetched.file.reset();
        (void)place_part(root, name, fetched.digest, info.sha256); // removes the .part
        return std::unexpected(
            Failure::mismatch("pack " + name + ": hash mismatch (deleted, try again)"));
    }
    // Flushed, moved into place and recorded behind the next transfer.
    pass.finisher.add(FinishedPart{name, std::move(fetched.digest), std::move(fetched.file)});
    return {};
}

std::expected<void, Failure> run_pass(PatchContext const& context, Top const& manifest,
                                      std::vector<std::string> const& names) {
    Pass pass{context, manifest};
    pass.total = download_total(manifest, names);
    pass.last_event = Clock::now();
    for (auto const& name : names) {
        if (pass.finisher.failed()) {
            break; // an earlier pack could not be put on the disk: its failure ends the pass
        }
        if (auto handled = download_one(pass, name); !handled) {
            // A failure of an earlier pack in the finisher comes first, in list order.
            if (auto earlier = pass.finisher.drain()) {
                return std::unexpected(std::move(*earlier));
            }
            return handled;
        }
    }
    if (auto failed = pass.finisher.drain()) {
        return std::unexpected(std::move(*failed));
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
