#include "patcher/part_download.hpp"

#include "store/file_descriptor.hpp"
#include "store/file_digest.hpp"
#include "store/file_facts.hpp"
#include "store/part_origin.hpp"
#include "store/state_updates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace zarvo {
namespace {

// Written bytes are handed to the disk in steps of this size, so the flush at the end of the body
// waits only for the last piece instead of the whole pack.
constexpr std::uint64_t write_behind_step = 8 << 20;
// The digest beside the transfer is told of new bytes in steps of this size.
constexpr std::uint64_t digest_step = 1 << 20;
// With write-behind, the file is also flushed and its length recorded as on the disk in steps of
// this size: a resume after a power cut or a kill starts from the last recorded length, so at
// most this much is fetched again, and the flush it costs is paid once for many write-behind
// steps. Without write-behind (the check's download, which keeps the network from waiting for
// the disk) only a stop, a cut or a failure records a length.
constexpr std::uint64_t durable_step = 64 << 20;

PartFailure io_failure(PartStage stage, IoError error) {
    PartFailure failure;
    failure.stage = stage;
    failure.io = std::move(error);
    return failure;
}

} // namespace

std::expected<PartOutcome, PartFailure> download_part(net::HttpClient const& client,
                                                      PartDownload const& download) {
    auto request =
        net::HttpRequest::get(download.url).with_encoding(net::ContentEncoding::Identity);
    if (download.have > 0) {
        request.headers.push_back({"Range", "bytes=" + std::to_string(download.have) + "-"});
    }
    auto const stop_asked = [&] { return download.should_stop && download.should_stop(); };
    std::filesystem::path const part = part_path(download.root, download.name);

    PartOutcome outcome;
    outcome.start = download.have;
    std::optional<PartFailure> failure; // decided inside a callback
    FileDescriptor file;
    std::unique_ptr<FileDigestFollower> digest;
    std::uint64_t handed_to_disk = 0;
    std::uint64_t reported_to_digest = 0;
    std::uint64_t recorded_on_disk = 0;
    // Flushes what was written and records its length as safe to resume from.
    auto const make_durable = [&](std::uint64_t in_file) {
        if (::fdatasync(file.get()) == 0) {
            record_part_durable_length(download.root, download.name, in_file);
            recorded_on_disk = in_file;
        }
    };

    net::StreamHandlers handlers;
    handlers.max_piece = download.max_piece;
    handlers.on_head = [&](net::HttpHead const& head) {
        if (head.status == 200) {
            // A whole answer to a ranged request: the file starts again from its first byte.
            outcome.start = 0;
        } else if (head.status != 206) {
            failure = PartFailure{PartStage::Status, head.status, {}, {}};
            return net::StreamStep::Stop;
        }
        int const flags = O_WRONLY | O_CREAT | O_CLOEXEC | (outcome.start > 0 ? O_APPEND : O_TRUNC);
        file.reset(::open(part.c_str(), flags, 0644));
        if (!file.valid()) {
            failure = io_failure(PartStage::Open, IoError::from_errno(errno));
            return net::StreamStep::Stop;
        }
        // A resume starts from a length known to be on the disk, which the file can exceed
        // after a power cut (its tail then holds zeros): the appends go after that length.
        if (outcome.start > 0 && ::ftruncate(file.get(), static_cast<off_t>(outcome.start)) != 0) {
            failure = io_failure(PartStage::Open, IoError::from_errno(errno));
            return net::StreamStep::Stop;
        }
        if (outcome.start == 0) {
            // Recorded after the truncation, so that a record never names another version's
            // bytes.
            record_part_origin(download.root, download.name, download.pack_digest);
        }
        // The digest is computed beside the transfer, from the file's first byte.
        digest = std::make_unique<FileDigestFollower>(part);
        digest->advance(outcome.start);
        handed_to_disk = outcome.start;
        reported_to_digest = outcome.start;
        recorded_on_disk = outcome.start;
        if (download.on_start) {
            download.on_start(outcome.start);
        }
        return stop_asked() ? net::StreamStep::Stop : net::StreamStep::Continue;
    };
    handlers.on_piece = [&](std::string_view piece) {
        if (auto written = write_all(file.get(), piece); !written) {
            failure = io_failure(PartStage::Write, std::move(written.error()));
            return net::StreamStep::Stop;
        }
        outcome.written += piece.size();
        std::uint64_t const in_file = outcome.start + outcome.written;
        if (in_file - reported_to_digest >= digest_step) {
            digest->advance(in_file);
            reported_to_digest = in_file;
        }
        if (download.write_behind && in_file - handed_to_disk >= write_behind_step) {
            ::sync_file_range(file.get(), static_cast<off_t>(handed_to_disk),
                              static_cast<off_t>(in_file - handed_to_disk), SYNC_FILE_RANGE_WRITE);
            handed_to_disk = in_file;
        }
        if (download.write_behind && in_file - recorded_on_disk >= durable_step) {
            make_durable(in_file);
        }
        if (download.on_piece) {
            download.on_piece(piece.size(), outcome.written);
        }
        return stop_asked() ? net::StreamStep::Stop : net::StreamStep::Continue;
    };
    if (download.should_stop) {
        handlers.should_stop = download.should_stop;
    }

    auto const ended = client.stream(request, handlers);
    if (file.valid() && (failure || !ended || *ended == net::StreamEnd::Stopped)) {
        // Cut off, stopped or failed: what arrived is kept for the next attempt to resume, so
        // it is flushed and its length recorded as on the disk.
        make_durable(outcome.start + outcome.written);
    }
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    if (!ended) {
        PartFailure transfer;
        transfer.stage = PartStage::Transfer;
        transfer.http = ended.error();
        return std::unexpected(std::move(transfer));
    }
    if (*ended == net::StreamEnd::Stopped) {
        // Paused or a check started: what arrived was kept above, so the next attempt resumes.
        outcome.stopped = true;
        return outcome;
    }
    if (!file.valid()) {
        return std::unexpected(PartFailure{PartStage::NoAnswer, 0, {}, {}});
    }
    if (!download.defer_flush) {
        if (::fsync(file.get()) != 0) {
            return std::unexpected(io_failure(PartStage::Flush, IoError::from_errno(errno)));
        }
        if (auto closed = file.close(); !closed) {
            return std::unexpected(io_failure(PartStage::Close, std::move(closed.error())));
        }
    }
    auto whole = digest->finish();
    if (!whole) {
        return std::unexpected(io_failure(PartStage::Digest, std::move(whole.error())));
    }
    outcome.digest = std::move(*whole);
    if (download.defer_flush) {
        outcome.unflushed = std::move(file);
    }
    return outcome;
}

std::uint64_t resumable_part_length(std::filesystem::path const& root, std::string_view name,
                                    std::string_view pack_digest) {
    std::filesystem::path const part = part_path(root, name);
    auto const facts = file_facts(part);
    if (!facts || facts->size == 0) {
        return 0;
    }
    if (part_begun_for_another_version(root, name, pack_digest)) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        forget_part_origin(root, name);
        return 0;
    }
    // Bytes past the recorded length may be zeros a power cut left; without a record of the
    // length (an older launcher's .part) the size serves.
    if (auto const durable = read_part_durable_length(root, name)) {
        return std::min(*durable, facts->size);
    }
    return facts->size;
}

std::expected<std::string, PartFailure> digest_whole_part(std::filesystem::path const& root,
                                                          std::string_view name, std::uint64_t size,
                                                          std::string_view pack_digest) {
    std::filesystem::path const part = part_path(root, name);
    if (size == 0 && !file_facts(part)) {
        FileDescriptor file(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file.valid()) {
            return std::unexpected(io_failure(PartStage::Open, IoError::from_errno(errno)));
        }
        if (::fsync(file.get()) != 0) {
            return std::unexpected(io_failure(PartStage::Flush, IoError::from_errno(errno)));
        }
        if (auto closed = file.close(); !closed) {
            return std::unexpected(io_failure(PartStage::Close, std::move(closed.error())));
        }
        record_part_origin(root, name, pack_digest);
    }
    auto digest = sha256_file(part);
    if (!digest) {
        return std::unexpected(io_failure(PartStage::Digest, std::move(digest.error())));
    }
    return std::move(*digest);
}

std::expected<void, PlaceError> place_part(std::filesystem::path const& root, std::string_view name,
                                           std::string_view digest,
                                           std::string_view expected_digest) {
    std::filesystem::path const part = part_path(root, name);
    if (digest != expected_digest) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        forget_part_origin(root, name);
        return std::unexpected(PlaceError{PlaceFailure::Mismatch, {}});
    }
    std::filesystem::path const target = pack_path(root, name);
    if (::rename(part.c_str(), target.c_str()) != 0) {
        return std::unexpected(PlaceError{PlaceFailure::Rename, IoError::from_errno(errno)});
    }
    // The pack counts as placed (and gets its record) only once its new name is on the disk.
    if (auto flushed = flush_folder(target.parent_path()); !flushed) {
        return std::unexpected(PlaceError{PlaceFailure::Rename, std::move(flushed.error())});
    }
    forget_part_origin(root, name);
    return {};
}

void record_pack_stats(std::filesystem::path const& root, PackStatMap const& entries,
                       std::atomic<bool> const* unless) {
    update_packstat(
        root,
        [&](PackStatMap& stats) {
            for (auto const& [name, stat] : entries) {
                stats[name] = stat;
            }
            return true;
        },
        unless);
}

} // namespace zarvo
