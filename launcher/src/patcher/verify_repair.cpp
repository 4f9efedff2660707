#include "patcher/verify_repair.hpp"

#include "base/try.hpp"
#include "patcher/http_calls.hpp"
#include "patcher/progress.hpp"
#include "patcher/worker_pool.hpp"
#include "store/file_descriptor.hpp"
#include "store/file_facts.hpp"
#include "store/file_index.hpp"
#include "store/state_updates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace zarvo {
namespace {

std::string io_text(std::error_code error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return IoError::from_errno(error.value()).message;
    }
    return error.message();
}

std::expected<void, IoError> write_at(int descriptor, std::uint64_t offset,
                                      std::vector<std::uint8_t> const& bytes) {
    std::size_t written_total = 0;
    while (written_total < bytes.size()) {
        auto written =
            ::pwrite(descriptor, bytes.data() + written_total, bytes.size() - written_total,
                     static_cast<off_t>(offset + written_total));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        written_total += static_cast<std::size_t>(written);
    }
    return {};
}

// The `length` bytes of a ranged GET of `url` from `offset` on. The status is looked at before
// any body byte is read, and no more than `length` bytes are kept: a host that answers with the
// whole pack, or with more than the range, costs neither the transfer nor the memory of it.
std::expected<std::vector<std::uint8_t>, Failure>
fetch_range(PatchContext const& context, std::string const& url, std::string const& context_text,
            std::uint64_t offset, std::uint64_t length) {
    GetOptions options;
    options.encoding = net::ContentEncoding::Identity;
    options.header = net::HttpHeader{"Range", "bytes=" + std::to_string(offset) + "-" +
                                                  std::to_string(offset + length - 1)};
    std::optional<Failure> failure;
    std::vector<std::uint8_t> body;
    net::StreamHandlers handlers;
    handlers.on_head = [&](net::HttpHead const& head) {
        if (head.status != 206) {
            failure = Failure::other(context_text + ": HTTP " + std::to_string(head.status));
            return net::StreamStep::Stop;
        }
        return net::StreamStep::Continue;
    };
    handlers.on_piece = [&](std::string_view piece) {
        if (piece.size() > length - body.size()) {
            failure = Failure::other(context_text + ": short read");
            return net::StreamStep::Stop;
        }
        body.insert(body.end(), piece.begin(), piece.end());
        return net::StreamStep::Continue;
    };
    auto ended = context.client.stream(make_get(url, options), handlers);
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    if (!ended) {
        return std::unexpected(offline_failure(context_text, ended.error()));
    }
    if (body.size() != length) {
        return std::unexpected(Failure::other(context_text + ": short read"));
    }
    return body;
}

void emit_verify(VerifyProgress const& progress, std::uint64_t done, double speed) {
    PatchProgress event;
    event.phase = "verify";
    event.done = done;
    event.total = progress.total;
    event.speed = speed;
    event.build = progress.manifest.build;
    event.seq = progress.manifest.seq;
    emit_patch_progress(progress.app, event);
}

} // namespace

std::expected<void, Failure> make_private_copy(std::filesystem::path const& root,
                                               std::string const& name, NameSet& private_copies) {
    auto path = pack_path(root, name);
    if (!is_regular_file_path(path)) {
        return {};
    }
    if (!private_copies.insert(name).second) {
        return {};
    }
    auto own = own_path(root, name);
    std::error_code error;
    std::filesystem::copy_file(path, own, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        return std::unexpected(Failure::other("pack " + name + ": " + io_text(error)));
    }
    // The copy's bytes reach the disk before its name replaces the pack's: otherwise a power
    // cut could leave a pack of the right size whose bytes were never written.
    {
        FileDescriptor copy(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
        if (!copy.valid() || ::fsync(copy.get()) != 0) {
            return std::unexpected(
                Failure::other("pack " + name + ": " + IoError::from_errno(errno).message));
        }
    }
    std::filesystem::rename(own, path, error);
    if (error) {
        return std::unexpected(Failure::other("pack " + name + ": " + io_text(error)));
    }
    if (auto flushed = flush_folder(path.parent_path()); !flushed) {
        return std::unexpected(disk_failure(std::move(flushed.error())));
    }
    return {};
}

bool verify_entry_step(VerifyItem const& item, VerifyProgress& progress) {
    bool ok = verify_entry(progress.store, item.entry);
    auto done = progress.done.fetch_add(item.entry.size) + item.entry.size;
    std::unique_lock lock(progress.event_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
        auto now = std::chrono::steady_clock::now();
        if (now - progress.last_event > std::chrono::milliseconds(200)) {
            progress.last_event = now;
            double seconds = std::chrono::duration<double>(now - progress.start).count();
            emit_verify(progress, done, static_cast<double>(done) / std::max(seconds, 0.001));
        }
    }
    return !ok;
}

namespace {

// A pack of the wrong length is cut or zero-extended to its size, so that every entry of it can
// be checked and rewritten in place.
std::expected<void, Failure> fit_pack_lengths(std::filesystem::path const& root,
                                              Top const& manifest, NameSet const& packs,
                                              NameSet& private_copies) {
    for (auto const& name : packs) {
        auto const& info = manifest.packs.at(name);
        auto facts = file_facts(pack_path(root, name));
        if (facts && facts->size == info.size) {
            continue;
        }
        ZARVO_TRY(make_private_copy(root, name, private_copies));
        FileDescriptor file(
            ::open(pack_path(root, name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (file.get() < 0) {
            return std::unexpected(disk_failure(IoError::from_errno(errno)));
        }
        if (::ftruncate(file.get(), static_cast<off_t>(info.size)) != 0) {
            return std::unexpected(disk_failure(IoError::from_errno(errno)));
        }
        // The new length is on the disk before the pack's size and time are recorded.
        if (::fsync(file.get()) != 0) {
            return std::unexpected(disk_failure(IoError::from_errno(errno)));
        }
    }
    return {};
}

// Every entry stored in one of `packs`, fallbacks included, with their summed sizes.
std::vector<VerifyItem> entries_in(FileIndex const& index, NameSet const& packs,
                                   std::uint64_t& total) {
    std::unordered_set<std::uint32_t> positions;
    for (std::uint32_t i = 0; i < index.pack_names.size(); ++i) {
        if (packs.contains(index.pack_names[i])) {
            positions.insert(i);
        }
    }
    std::vector<VerifyItem> items;
    total = 0;
    for (auto const& entry : index.entries) {
        if (positions.contains(entry.pack)) {
            items.push_back({std::string(entry.path), entry});
            total += entry.size;
        }
        if (entry.fallback && positions.contains(entry.fallback->pack)) {
            items.push_back({std::string(entry.path), *entry.fallback});
            total += entry.fallback->size;
        }
    }
    return items;
}

// Fetches the entry's bytes with a ranged GET and writes them over its place in its pack (on a
// private copy of the pack, made once).
std::expected<void, Failure> repair_entry(PatchContext const& context, FileIndex const& index,
                                          VerifyItem const& item, NameSet& private_copies) {
    auto const& entry = item.entry;
    auto const& name = index.pack_names[entry.pack];
    auto body = ZARVO_TRY(fetch_range(context, join_url(context.base, "packs/" + name + ".zop"),
                                      "repair " + item.path, entry.offset, entry.size));
    ZARVO_TRY(make_private_copy(context.root, name, private_copies));
    FileDescriptor file(::open(pack_path(context.root, name).c_str(), O_WRONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::unexpected(disk_failure(IoError::from_errno(errno)));
    }
    if (auto written = write_at(file.get(), entry.offset, body); !written) {
        return std::unexpected(disk_failure(std::move(written.error())));
    }
    if (::fsync(file.get()) != 0) {
        return std::unexpected(disk_failure(IoError::from_errno(errno)));
    }
    return {};
}

// Every repaired entry must now verify, read through a fresh index and store.
std::expected<void, Failure> confirm_repairs(std::filesystem::path const& root, Top const& manifest,
                                             std::vector<VerifyItem> const& damaged) {
    auto second_index = build_file_index(manifest, root);
    if (!second_index) {
        return std::unexpected(Failure::other(second_index.error()));
    }
    auto second_store = open_store(root, *second_index);
    for (auto const& item : damaged) {
        if (!verify_entry(*second_store, item.entry)) {
            return std::unexpected(Failure::other(item.path + " is still damaged after repair"));
        }
    }
    return {};
}

// Fresh records of the packs as they are now. Every write to them (the private copy, a length
// fitted, a repaired entry) was flushed before, so no record names bytes that a power cut could
// still take back.
void record_packs(std::filesystem::path const& root, NameSet const& packs) {
    update_packstat(root, [&](PackStatMap& stats) {
        for (auto const& name : packs) {
            if (auto facts = file_facts(pack_path(root, name)); facts && facts->mtime_ns) {
                stats[name] = PackStat{facts->size, *facts->mtime_ns};
            }
        }
        return true;
    });
}

} // namespace

std::expected<std::uint64_t, Failure> verify_and_repair(PatchContext const& context,
                                                        Top const& manifest, NameSet const& packs) {
    auto const& root = context.root;
    NameSet private_copies;
    ZARVO_TRY(fit_pack_lengths(root, manifest, packs, private_copies));

    auto index = build_file_index(manifest, root);
    if (!index) {
        return std::unexpected(Failure::other(index.error()));
    }
    auto store = open_store(root, *index);
    std::uint64_t total = 0;
    auto const items = entries_in(*index, packs, total);

    // Verify on the worker pool.
    VerifyProgress progress{context.app, *store, manifest, total};
    progress.start = std::chrono::steady_clock::now();
    progress.last_event = progress.start;
    auto damaged = parallel_filter(
        items, [&](VerifyItem const& item) { return verify_entry_step(item, progress); });
    emit_verify(progress, total, 0.0);

    // Repair, one damaged entry at a time, with a "repair" event after each.
    std::uint64_t repair_total = 0;
    for (auto const& item : damaged) {
        repair_total += item.entry.size;
    }
    std::uint64_t repaired = 0;
    for (auto const& item : damaged) {
        if (item.entry.size == 0) {
            continue;
        }
        ZARVO_TRY(repair_entry(context, *index, item, private_copies));
        repaired += item.entry.size;
        PatchProgress event;
        event.phase = "repair";
        event.done = repaired;
        event.total = repair_total;
        event.files = damaged.size();
        event.build = manifest.build;
        event.seq = manifest.seq;
        emit_patch_progress(context.app, event);
    }

    ZARVO_TRY(confirm_repairs(root, manifest, damaged));
    record_packs(root, packs);
    return damaged.size();
}

} // namespace zarvo
