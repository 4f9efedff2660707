#pragma once

// The one resumable download of a pack, shared by the patch run and the background download:
// `download_part` streams packs/<name>.zop into packs/<name>.part from the bytes already there
// (a ranged GET; a server that answers 200 rewrites the file from its first byte), computes the
// SHA-256 of the whole file behind the writer, hands written bytes to the disk as it goes and
// flushes the file at the end; `place_part` checks the digest and moves the file into place;
// `record_pack_stats` merges fresh PackStats into state/packstat.json under the state lock.
// Every .part is tied to the version of the pack it was begun for (store/part_origin): a .part
// of another version is never resumed (`resumable_part_length`), and the record is written when
// a download starts from the first byte and removed with the .part. An empty pack has no body:
// `digest_whole_part` creates its .part empty.
// Each caller keeps its own pacing and events (through the callbacks) and its own error texts
// (from the stage of a failure). Runs on the caller's thread; the digest reads on a helper
// thread of its own.

#include "net/http_client.hpp"
#include "store/file_descriptor.hpp"
#include "store/io_error.hpp"
#include "store/state_files.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zarvo {

struct PartDownload {
    std::string url;
    std::filesystem::path root; // the install folder
    std::string name;           // the pack: packs/<name>.part is written
    std::string pack_digest;    // its SHA-256, recorded when the file starts from its first byte
    std::uint64_t have = 0;     // bytes already in the .part file, kept and resumed
    std::size_t max_piece = 64 * 1024; // the largest piece handed over at a time
    // After an accepted head, with the byte the transfer starts at: `have`, or 0 when the server
    // ignored the range.
    std::function<void(std::uint64_t start)> on_start;
    // After each piece is written: its length and the bytes this transfer has written so far.
    std::function<void(std::uint64_t piece, std::uint64_t written)> on_piece;
    // Optional: true stops the transfer (after the head, after each piece and while it waits).
    std::function<bool()> should_stop;
    // Hand written bytes to the disk every few MiB, so that the flush at the end waits only for
    // the last of them. A caller that flushes behind its next transfer turns it off: the forced
    // write-back would then only hold up the transfer while the disk is busy.
    bool write_behind = true;
    // Leave the flush and the close to the caller: the file comes back open in `unflushed`.
    bool defer_flush = false;
};

// Where a download failed. Each caller words the texts itself.
enum class PartStage {
    Status,   // the answer is neither 200 nor 206 (`status`)
    Open,     // the .part file cannot be opened for writing (`io`)
    Write,    // a write failed (`io`)
    Transfer, // the client failed before or during the body (`http`)
    NoAnswer, // the transfer ended without a head and without an error
    Flush,    // the flush at the end of the body failed (`io`)
    Close,    // the close after the flush failed (`io`)
    Digest,   // the digest could not be computed (`io`)
};

struct PartFailure {
    PartStage stage = PartStage::Status;
    long status = 0;
    IoError io;
    net::HttpError http;
};

struct PartOutcome {
    bool stopped = false;      // `should_stop` ended it; the .part file keeps what was written
    std::uint64_t start = 0;   // the byte the transfer started at
    std::uint64_t written = 0; // bytes written by this transfer
    std::string digest;        // the whole file's SHA-256, when not stopped
    FileDescriptor unflushed;  // with `defer_flush`: the written file, still to flush and close
};

[[nodiscard]] std::expected<PartOutcome, PartFailure> download_part(net::HttpClient const& client,
                                                                    PartDownload const& download);

// The length of packs/<name>.part to resume from (0 when there is none). A .part whose version
// record names another digest than `pack_digest` is removed first, with its record, and gives 0.
// Otherwise the smaller of the file's size and the length its record holds as on the disk (a
// download flushes and records that length when it stops, is cut or fails, and with write-behind
// every 64 MiB), so a resume never builds on bytes a power cut turned to zeros; download_part
// truncates the file to where it resumes.
[[nodiscard]] std::uint64_t resumable_part_length(std::filesystem::path const& root,
                                                  std::string_view name,
                                                  std::string_view pack_digest);

// The SHA-256 of packs/<name>.part when it already holds the whole pack of `size` bytes. For an
// empty pack without a .part, the file is first created empty and flushed (failures: Open, Flush,
// Close), with its version record. A digest that cannot be computed fails with Digest.
[[nodiscard]] std::expected<std::string, PartFailure>
digest_whole_part(std::filesystem::path const& root, std::string_view name, std::uint64_t size,
                  std::string_view pack_digest);

enum class PlaceFailure {
    Mismatch, // the digest is not the expected one; the .part file has been removed
    Rename,   // the move into place failed (`io` of `place_part`)
};

struct PlaceError {
    PlaceFailure failure = PlaceFailure::Mismatch;
    IoError io;
};

// Renames packs/<name>.part over packs/<name>.zop when `digest` is `expected_digest`; otherwise
// removes the .part file (a failure to remove it is ignored). The version record goes either way.
[[nodiscard]] std::expected<void, PlaceError> place_part(std::filesystem::path const& root,
                                                         std::string_view name,
                                                         std::string_view digest,
                                                         std::string_view expected_digest);

// Loads state/packstat.json afresh, sets `entries` in it and saves it, all under the state lock
// (update_packstat). Best effort, as every packstat write. With `unless` given, nothing is
// written when it is set once the lock is held (the background download passes
// HdState::checking: a check or a data removal owns the state files then).
void record_pack_stats(std::filesystem::path const& root, PackStatMap const& entries,
                       std::atomic<bool> const* unless = nullptr);

} // namespace zarvo
