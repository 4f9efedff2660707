#include "hd/hd_download.hpp"

#include "base/log.hpp"
#include "hd/hd_pacing.hpp"
#include "hd/hd_queue.hpp"
#include "patcher/pack_checks.hpp"
#include "patcher/part_download.hpp"
#include "patcher/progress.hpp"
#include "store/file_facts.hpp"
#include "store/file_index.hpp"
#include "store/io_error.hpp"
#include "store/state_files.hpp"
#include "store/state_updates.hpp"
#include "store/store.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <expected>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace zarvo {
namespace {

constexpr std::chrono::milliseconds idle_poll{300};
constexpr std::chrono::milliseconds progress_interval{500};

bool should_idle(HdState const& hd) {
    return hd.paused.load() || hd.checking.load();
}

std::string group_name_of(Store const& store, std::uint16_t group) {
    auto const& groups = store.index.manifest.groups;
    return group < groups.size() ? groups[group] : std::string();
}

// Every grouped pack that the store does not hold, sorted.
std::vector<HdWorkItem> hd_work_list(Store const& store) {
    auto const present = pack_present_flags(store);
    auto const& index = store.index;
    std::vector<HdWorkItem> items;
    std::size_t pack = 0;
    for (auto const& [name, info] : index.manifest.packs) {
        bool const grouped = pack < index.pack_groups.size() && index.pack_groups[pack] != no_group;
        bool const held = pack < present.size() && present[pack];
        if (grouped && !held) {
            items.push_back({index.pack_groups[pack], name, info.size});
        }
        ++pack;
    }
    sort_hd_queue(items);
    return items;
}

enum class FileEnd { Completed, Stopped, Failed };

struct FileResult {
    FileEnd end = FileEnd::Completed;
    std::optional<Failure> failure; // when Failed
};

FileResult failed(Failure failure) {
    return {FileEnd::Failed, std::move(failure)};
}

// Where the fetch of one pack begins: the digest the manifest expects of it and the length of
// its .part file worth keeping.
struct PackStart {
    std::string_view expected;
    std::uint64_t have = 0;
};

// A step's value, or how the fetch ends when the step ends it.
template <typename Value> using Step = std::expected<Value, FileResult>;

PackStart find_resumable_part(Store const& store, HdWorkItem const& item) {
    auto const info = store.index.manifest.packs.find(item.name);
    PackStart start;
    // A pack the manifest no longer names cannot match: its .part file goes.
    start.expected =
        info == store.index.manifest.packs.end() ? std::string_view() : info->second.sha256;
    // A .part begun for another version of the pack is dropped here, never resumed.
    start.have = resumable_part_length(store.root, item.name, start.expected);
    return start;
}

// Fails when the disk has no room for the rest of the pack and the margin beside it.
std::optional<Failure> check_room(HdContext const& context, std::filesystem::path const& root,
                                  HdWorkItem const& item, std::uint64_t have) {
    if (auto const free = context.free_space(root)) {
        std::uint64_t const remaining = have > item.size ? 0 : item.size - have;
        std::uint64_t const needed =
            remaining > std::numeric_limits<std::uint64_t>::max() - hd_space_margin
                ? std::numeric_limits<std::uint64_t>::max()
                : remaining + hd_space_margin;
        if (*free < needed) {
            return Failure::disk_full("background download of " + item.name + " waits for space");
        }
    }
    return std::nullopt;
}

// A .part file longer than the pack holds nothing to keep.
void drop_overlong_part(std::filesystem::path const& root, HdWorkItem const& item,
                        PackStart& start) {
    if (start.have > item.size) {
        std::error_code ignored;
        std::filesystem::remove(part_path(root, item.name), ignored);
        start.have = 0;
    }
}

// Downloads the rest of the pack onto its .part file at the paced rate, sending progress, and
// gives the digest of the whole file; a pause or a starting check stops it with the .part kept.
Step<std::expected<std::string, IoError>>
download_rest_of_pack(HdContext const& context, Store const& store, std::string const& base,
                      HdWorkItem const& item, std::string const& group_name, PackStart start) {
    HdState const& hd = *context.hd;
    HdClock& clock = *context.clock;
    std::uint64_t have = start.have;
    std::uint64_t sum = 0;
    HdClock::TimePoint begun{};
    HdClock::TimePoint last_event{};

    PartDownload download;
    download.url = join_url(base, "packs/" + item.name + ".zop");
    download.root = store.root;
    download.name = item.name;
    download.pack_digest = std::string(start.expected);
    download.have = have;
    download.on_start = [&](std::uint64_t from) {
        have = from;
        begun = clock.now();
        last_event = begun;
        sum = 0;
    };
    download.on_piece = [&](std::uint64_t, std::uint64_t written) {
        sum = written;
        // The limiter works on the average since the transfer began, so a rate change takes
        // effect from the next piece; no single pause lasts more than a second.
        auto const pause = rate_limit_pause(sum, hd.rate.load(), clock.now() - begun);
        if (pause.count() > 0.0) {
            clock.sleep_for(std::chrono::duration_cast<HdClock::Duration>(pause));
        }
        auto const now = clock.now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_event) >=
            progress_interval) {
            last_event = now;
            double const seconds =
                std::max(std::chrono::duration<double>(now - begun).count(), 0.001);
            emit_hd_progress(context, store, have + sum, static_cast<double>(sum) / seconds,
                             group_name, "");
        }
    };
    download.should_stop = [&] { return should_idle(hd); };

    auto fetched = download_part(context.client, download);
    if (!fetched) {
        PartFailure& failure = fetched.error();
        switch (failure.stage) {
        case PartStage::Status:
            return std::unexpected(failed(
                Failure::other("pack " + item.name + ": HTTP " + std::to_string(failure.status))));
        case PartStage::Open:
        case PartStage::Write:
            return std::unexpected(failed(disk_failure(std::move(failure.io))));
        case PartStage::Transfer:
            return std::unexpected(
                failed(Failure::other("pack " + item.name + ": " + failure.http.description)));
        case PartStage::NoAnswer:
            // Nothing arrived to keep; the next cycle tries again.
            emit_hd_progress(context, store, have + sum, 0.0, group_name, "");
            return std::unexpected(FileResult{FileEnd::Stopped, {}});
        case PartStage::Flush:
        case PartStage::Close:
        case PartStage::Digest:
            return std::unexpected(failed(Failure::other(std::move(failure.io.message))));
        }
    }
    if (fetched->stopped) {
        // Paused or a check started: the .part file keeps what arrived, so the next attempt
        // resumes.
        emit_hd_progress(context, store, have + sum, 0.0, group_name, "");
        return std::unexpected(FileResult{FileEnd::Stopped, {}});
    }
    return std::move(fetched->digest);
}

// The digest of a .part file that already has the pack's full length, or of an empty pack,
// whose .part is created empty.
Step<std::expected<std::string, IoError>>
digest_full_part(std::filesystem::path const& root, HdWorkItem const& item, PackStart start) {
    auto whole = digest_whole_part(root, item.name, item.size, start.expected);
    if (!whole) {
        PartFailure& failure = whole.error();
        if (failure.stage == PartStage::Open) {
            return std::unexpected(failed(disk_failure(std::move(failure.io))));
        }
        return std::unexpected(failed(Failure::other(std::move(failure.io.message))));
    }
    return std::move(*whole);
}

// Moves the .part file into place when its digest is the expected one.
std::optional<Failure> place_checked_part(std::filesystem::path const& root, HdWorkItem const& item,
                                          std::expected<std::string, IoError> const& digest,
                                          PackStart start) {
    if (!digest) {
        return Failure::other(digest.error().message);
    }
    if (auto placed = place_part(root, item.name, *digest, start.expected); !placed) {
        if (placed.error().failure == PlaceFailure::Mismatch) {
            return Failure::mismatch("pack " + item.name + ": hash mismatch (deleted, will retry)");
        }
        return Failure::other(std::move(placed.error().io.message));
    }
    return std::nullopt;
}

// Records the placed pack's PackStat, so that the next start takes it unread.
void record_placed_pack(HdContext const& context, std::filesystem::path const& root,
                        HdWorkItem const& item) {
    PackStatMap fresh;
    if (auto const written = file_facts(pack_path(root, item.name)); written && written->mtime_ns) {
        fresh[item.name] = PackStat{written->size, *written->mtime_ns};
    }
    // A check or a data removal that began meanwhile owns the state files: a removal must not
    // find state/ written again once it has removed it.
    record_pack_stats(root, fresh, &context.hd->checking);
}

// Fetches one pack into packs/<name>.part, checks its digest, moves it into place and records
// its PackStat.
FileResult fetch_pack(HdContext const& context, Store const& store, std::string const& base,
                      HdWorkItem const& item, std::string const& group_name) {
    PackStart start = find_resumable_part(store, item);
    if (auto no_room = check_room(context, store.root, item, start.have)) {
        return failed(std::move(*no_room));
    }
    drop_overlong_part(store.root, item, start);
    auto const digest = start.have < item.size
                            ? download_rest_of_pack(context, store, base, item, group_name, start)
                            : digest_full_part(store.root, item, start);
    if (!digest) {
        return digest.error();
    }
    if (auto misplaced = place_checked_part(store.root, item, *digest, start)) {
        return failed(std::move(*misplaced));
    }
    record_placed_pack(context, store.root, item);
    return {FileEnd::Completed, {}};
}

// Marks the pack present and, when that completed its group, records the group.
void complete_pack(Store& store, HdState const& hd, HdWorkItem const& item) {
    auto const& names = store.index.pack_names;
    auto const position = std::lower_bound(names.begin(), names.end(), item.name);
    if (position == names.end() || *position != item.name) {
        return;
    }
    auto const pack = static_cast<std::uint32_t>(position - names.begin());
    std::uint16_t const group = store.index.pack_groups[pack];
    if (group == no_group) {
        mark_pack_present(store, pack);
        return;
    }
    bool const was_present = group_present(store, group);
    mark_pack_present(store, pack);
    if (!was_present && group_present(store, group)) {
        // Not once a check or a data removal owns the state files, as for packstat.json.
        update_groups_json(store.root, present_groups(store), &hd.checking);
        log_line("hd: group " + group_name_of(store, group) + " complete");
    }
}

} // namespace

std::optional<std::uint64_t> volume_free_space(std::filesystem::path const& path) {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

void emit_hd_progress(HdContext const& context, Store const& store, std::uint64_t extra,
                      double speed, std::string_view group, std::string_view error) {
    auto const present = pack_present_flags(store);
    auto const& index = store.index;
    HdProgress progress;
    std::size_t pack = 0;
    for (auto const& [name, info] : index.manifest.packs) {
        if (pack < index.pack_groups.size() && index.pack_groups[pack] != no_group) {
            progress.total += info.size;
            if (pack < present.size() && present[pack]) {
                progress.done += info.size;
            }
        }
        ++pack;
    }
    progress.done += extra;
    progress.speed = speed;
    progress.groups = index.manifest.groups.size();
    progress.complete = present_groups(store).size();
    progress.finished = progress.complete == progress.groups;
    progress.group = std::string(group);
    progress.paused = context.hd->paused.load();
    progress.error = std::string(error);
    context.app.emit("hd", serialize_hd_progress(progress));
}

void hd_download_loop(HdContext const& context) {
    HdState& hd = *context.hd;
    HdClock& clock = *context.clock;
    std::uint64_t backoff = 0;
    for (;;) {
        while (should_idle(hd)) {
            clock.sleep_for(idle_poll);
        }

        std::optional<HdJob> job = hd.job_copy();
        if (!job || !job->store) {
            // The check worker publishes a job before it starts the thread; should one ever be
            // missing, end as with no work rather than spin.
            if (hd.end_if_job_holds(nullptr)) {
                return;
            }
            continue;
        }
        Store& store = *job->store;

        auto const items = hd_work_list(store);
        if (items.empty()) {
            emit_hd_progress(context, store, 0, 0.0, "", "");
            if (hd.end_if_job_holds(job->store)) {
                return; // `job` lets go of its store after the lock is released
            }
            continue; // a newer job arrived meanwhile
        }

        auto const current_map = hd.current_map_copy();
        auto const chosen =
            choose_hd_item(items, store.index.manifest, current_map, [&](std::string const& name) {
                return is_regular_file_path(part_path(store.root, name));
            });
        HdWorkItem const& item = items[chosen.value_or(0)];
        std::string const group_name = group_name_of(store, item.group);

        FileResult const result = fetch_pack(context, store, job->base, item, group_name);
        switch (result.end) {
        case FileEnd::Completed:
            complete_pack(store, hd, item);
            emit_hd_progress(context, store, 0, 0.0, group_name, "");
            backoff = 0;
            break;
        case FileEnd::Stopped:
            break;
        case FileEnd::Failed: {
            std::string const& text = result.failure->text();
            log_line("hd: " + text);
            emit_hd_progress(context, store, 0, 0.0, group_name, text);
            backoff = next_backoff(backoff);
            // A check cuts the wait short; a pause does not.
            auto const wait_start = clock.now();
            while (
                !hd.checking.load() &&
                std::chrono::duration_cast<std::chrono::seconds>(clock.now() - wait_start).count() <
                    static_cast<std::int64_t>(backoff)) {
                clock.sleep_for(idle_poll);
            }
            break;
        }
        }
    }
}

void hd_thread(HdContext const& context) {
    // An exception must not escape a detached thread. The loop is given up with a log line, and
    // `running` goes back to false under the job lock, so the next online check starts it anew.
    try {
        hd_download_loop(context);
    } catch (std::exception const& error) {
        log_line(std::string("hd: stopped: ") + error.what());
        context.hd->end_running();
    }
}

void spawn_hd_thread(HdContext context) {
    try {
        std::thread(hd_thread, std::move(context)).detach();
    } catch (std::system_error const&) {
        log_line("failed to spawn thread");
        std::abort();
    }
}

} // namespace zarvo
