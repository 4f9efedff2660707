#include "patcher/pack_download.hpp"

#include "base/log.hpp"
#include "patcher/http_calls.hpp"
#include "patcher/pack_checks.hpp"
#include "patcher/packstat_lock.hpp"
#include "patcher/progress.hpp"
#include "store/file_descriptor.hpp"
#include "store/file_facts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zopack/hex.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zarvo {
namespace {

constexpr std::size_t transfer_buffer_size = 256 * 1024;
constexpr int pass_count = 4;

// The running SHA-256 of a .part file as its bytes pass through, so that a finished download
// needs no second read of the file.
class RunningDigest {
public:
    RunningDigest() : context_(EVP_MD_CTX_new()) { reset(); }
    void reset() { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
    void update(std::uint8_t const* data, std::size_t size) {
        EVP_DigestUpdate(context_.get(), data, size);
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        return zopack::lower_hex(std::span(digest, length));
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// Digests a .part file on a thread of its own while the transfer writes it, reading behind the
// writer from the page cache, so that the digest of a finished download costs no time after its
// last byte. The file's first `available` bytes (a resumed prefix) are digested too.
class TrailingDigest {
public:
    TrailingDigest(std::filesystem::path const& path, std::uint64_t available)
        : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), available_(available) {
        if (file_.get() < 0) {
            error_ = IoError::from_errno(errno);
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    TrailingDigest(TrailingDigest const&) = delete;
    TrailingDigest& operator=(TrailingDigest const&) = delete;
    ~TrailingDigest() { stop(Ending::Abandon); }

    // `count` more bytes are in the file.
    void advance(std::uint64_t count) {
        {
            std::lock_guard guard(mutex_);
            available_ += count;
        }
        wake_.notify_one();
    }

    // The digest of every byte written, once the thread has read them all.
    std::expected<std::string, IoError> finish() {
        stop(Ending::Finish);
        if (error_) {
            return std::unexpected(*error_);
        }
        return digest_.hex();
    }

private:
    enum class Ending { Finish, Abandon };

    void stop(Ending ending) {
        {
            std::lock_guard guard(mutex_);
            if (ending == Ending::Finish) {
                finishing_ = true;
            } else {
                abandoned_ = true;
            }
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void run() {
        std::vector<std::uint8_t> buffer(1024 * 1024);
        std::uint64_t hashed = 0;
        while (true) {
            std::uint64_t available = 0;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return abandoned_ || finishing_ || available_ > hashed; });
                if (abandoned_ || (finishing_ && available_ == hashed)) {
                    return;
                }
                available = available_;
            }
            while (hashed < available) {
                auto wanted = static_cast<std::size_t>(
                    std::min<std::uint64_t>(available - hashed, buffer.size()));
                auto got = ::pread(file_.get(), buffer.data(), wanted, static_cast<off_t>(hashed));
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    std::lock_guard guard(mutex_);
                    error_ = got < 0 ? IoError::from_errno(errno) : IoError::unexpected_eof();
                    return;
                }
                digest_.update(buffer.data(), static_cast<std::size_t>(got));
                hashed += static_cast<std::uint64_t>(got);
            }
        }
    }

    FileDescriptor file_;
    RunningDigest digest_; // used by the thread only, until it is joined
    std::thread thread_;
    std::mutex mutex_; // guards the four members below
    std::condition_variable wake_;
    std::uint64_t available_;
    bool finishing_ = false;
    bool abandoned_ = false;
    std::optional<IoError> error_;
};

// Starts the write-back of what was written so far, so that the flush at the end of the body
// waits only for the last piece instead of the whole pack.
constexpr std::uint64_t writeback_step = 8 * 1024 * 1024;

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
        std::lock_guard guard(packstat_lock());
        auto stats = load_packstat(context.root);
        for (auto const& [name, stat] : pending) {
            stats[name] = stat;
        }
        save_packstat(context.root, stats);
        pending.clear();
    }
};

// Streams the pack into its .part file from byte `have` on, and gives the SHA-256 of the whole
// file. A server that ignores the range (200 to a ranged request) rewrites the file from the first
// byte.
std::expected<std::string, std::string> fetch_part(Pass& pass, std::string const& name,
                                                   std::filesystem::path const& part,
                                                   std::uint64_t have) {
    GetOptions options;
    options.encoding = net::ContentEncoding::Identity;
    if (have > 0) {
        options.header = net::HttpHeader{"Range", "bytes=" + std::to_string(have) + "-"};
    }
    auto url = join_url(pass.context.base, "packs/" + name + ".zop");

    std::optional<FileDescriptor> file;
    std::optional<TrailingDigest> digest;
    std::uint64_t written = 0;           // bytes of this transfer in the file
    std::uint64_t writeback_started = 0; // bytes whose write-back has been started
    std::optional<std::string> failure;  // a text decided inside a callback
    net::StreamHandlers handlers;
    handlers.max_piece = transfer_buffer_size;
    handlers.on_head = [&](net::HttpHead const& head) {
        if (head.status == 200 && have > 0) {
            pass.done -= have;
            have = 0;
        } else if (head.status != 200 && head.status != 206) {
            failure = "pack " + name + ": HTTP " + std::to_string(head.status);
            return net::StreamStep::Stop;
        }
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (have > 0 ? O_APPEND : O_TRUNC);
        file.emplace(::open(part.c_str(), flags, 0644));
        if (file->get() < 0) {
            failure = disk_error_text(IoError::from_errno(errno));
            return net::StreamStep::Stop;
        }
        digest.emplace(part, have);
        return net::StreamStep::Continue;
    };
    handlers.on_piece = [&](std::string_view piece) {
        if (auto result = write_all(file->get(), piece); !result) {
            failure = disk_error_text(std::move(result.error()));
            return net::StreamStep::Stop;
        }
        digest->advance(piece.size());
        written += piece.size();
        if (written - writeback_started >= writeback_step) {
            ::sync_file_range(file->get(), static_cast<off_t>(have + writeback_started),
                              static_cast<off_t>(written - writeback_started),
                              SYNC_FILE_RANGE_WRITE);
            writeback_started = written;
        }
        pass.done += piece.size();
        pass.maybe_emit();
        return net::StreamStep::Continue;
    };
    auto streamed = pass.context.client.stream(make_get(url, options), handlers);
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    if (!streamed) {
        auto& error = streamed.error();
        if (error.stage == net::HttpErrorStage::Body) {
            return std::unexpected("offline: pack " + name + ": " + error.description);
        }
        return std::unexpected(offline_error_text("pack " + name, std::move(error)));
    }
    if (!file) {
        // The transfer ended before its head: nothing was received to write.
        return std::unexpected("offline: pack " + name + ": the transfer ended before its answer");
    }
    if (::fsync(file->get()) != 0) {
        return std::unexpected(disk_error_text(IoError::from_errno(errno)));
    }
    if (auto closed = file->close(); !closed) {
        return std::unexpected(disk_error_text(std::move(closed.error())));
    }
    auto whole = digest->finish();
    if (!whole) {
        return std::unexpected(disk_error_text(std::move(whole.error())));
    }
    return std::move(*whole);
}

std::expected<void, std::string> download_one(Pass& pass, std::string const& name) {
    auto const& info = pass.manifest.packs.at(name);
    auto const& root = pass.context.root;
    auto part = part_path(root, name);
    auto target = pack_path(root, name);

    std::uint64_t have = 0;
    if (auto facts = file_facts(part)) {
        have = facts->size;
    }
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

    std::expected<std::string, IoError> digest;
    if (have < info.size) {
        auto fetched = fetch_part(pass, name, part, have);
        if (!fetched) {
            return std::unexpected(std::move(fetched.error()));
        }
        digest = std::move(*fetched);
    } else {
        digest = sha256_file(part);
    }
    if (!digest) {
        return std::unexpected(disk_error_text(std::move(digest.error())));
    }
    if (*digest != info.sha256) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        return std::unexpected("pack " + name + ": hash mismatch (deleted, try again)");
    }
    std::error_code rename_error;
    std::filesystem::rename(part, target, rename_error);
    if (rename_error) {
        return std::unexpected(disk_error_text(rename_error));
    }
    if (auto facts = file_facts(target); facts && facts->mtime_ns) {
        pass.pending[name] = PackStat{facts->size, *facts->mtime_ns};
    }
    pass.save_stats();
    return {};
}

std::expected<void, std::string> run_pass(PatchContext const& context, Top const& manifest,
                                          std::vector<std::string> const& names) {
    Pass pass{context, manifest};
    pass.total = download_total(manifest, names);
    pass.last_event = Clock::now();
    for (auto const& name : names) {
        if (auto handled = download_one(pass, name); !handled) {
            return handled;
        }
    }
    pass.emit(pass.total);
    return {};
}

} // namespace

std::expected<void, std::string> download_packs(PatchContext const& context, Top const& manifest,
                                                std::vector<std::string> const& names) {
    for (int pass = 1;; ++pass) {
        auto outcome = run_pass(context, manifest, names);
        if (outcome) {
            return outcome;
        }
        auto const& text = outcome.error();
        if (pass == pass_count || text.starts_with("disk:") ||
            text.find("hash mismatch") != std::string::npos) {
            return outcome;
        }
        auto wait = 2 * pass;
        log_line("patch: " + text + " (try " + std::to_string(pass + 1) + " of " +
                 std::to_string(pass_count) + " in " + std::to_string(wait) + " s)");
        context.wait(std::chrono::seconds(wait));
    }
}

} // namespace zarvo
