#pragma once

// The opened content of one install folder for one build: its file index, the packs opened so
// far with their keys, and which packs and background groups are present. Shared through
// std::shared_ptr<Store> by the application state, the background download and the game
// window's asset server; the last holder to let go closes the packs.
//
// Locks, each guarding the field below it; `index` and `root` are immutable and need none:
//   open_packs_mutex (std::mutex)          open_packs: held only to look up, open and key a pack,
//                                          never during a file read.
//   pack_present_mutex (std::shared_mutex) pack_present: flags only go from false to true.
//   group_flags_mutex (std::shared_mutex)  group_flags: rewritten by refresh_presence only.
// Only refresh_presence holds two locks: pack_present (read) first, then group_flags (write).
// No function holds open_packs_mutex together with either.

#include "store/file_descriptor.hpp"
#include "store/file_index.hpp"
#include "store/io_error.hpp"

#include <zopack/cipher.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// A read-only file descriptor, closed when the last reference goes. Read with pread only, so
// any number of threads may read it at once.
class PackFile {
public:
    explicit PackFile(int descriptor) : descriptor_(descriptor) {}

    int descriptor() const { return descriptor_.get(); }

private:
    FileDescriptor descriptor_;
};

struct OpenPack {
    std::shared_ptr<PackFile const> file;
    zopack::PackKey key{};
};

class Store {
public:
    Store(std::filesystem::path root, FileIndex index);
    Store(Store const&) = delete;
    Store& operator=(Store const&) = delete;

    std::filesystem::path const root;
    FileIndex const index;

    mutable std::mutex open_packs_mutex;
    mutable std::map<std::uint32_t, OpenPack> open_packs; // cache: filled on first read

    mutable std::shared_mutex pack_present_mutex;
    std::vector<bool> pack_present; // per pack index

    mutable std::shared_mutex group_flags_mutex;
    std::vector<std::uint8_t> group_flags; // per manifest group: 1 when no pack of it is absent
};

// A half-open range of offsets relative to an entry's first byte.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Opens the store: loads state/packstat.json, quick-checks every pack (metadata only) and
// computes the group flags. Cannot fail: missing or changed packs count as absent.
std::shared_ptr<Store> open_store(std::filesystem::path root, FileIndex index);

// The deciphered bytes of `entry` (an entry of the store's index or its fallback), whole or the
// `range` of it. The pack is opened and keyed on first use (its open error is returned and
// retried next time); a pack shorter than the range gives IoError::unexpected_eof(); a range with
// end before start or beyond the entry's size gives EINVAL. Any thread.
std::expected<std::vector<std::uint8_t>, IoError>
read_entry(Store const& store, IndexEntry const& entry, std::optional<ByteRange> range = {});

// True when the entry reads without error and the first 16 bytes of its SHA-256 equal its hash.
bool verify_entry(Store const& store, IndexEntry const& entry);

// True for no_group (the base tier); else whether the group's flag is set (false beyond the list).
bool group_present(Store const& store, std::uint16_t group);
// The names of the manifest's groups whose flag is set, in manifest order.
std::vector<std::string> present_groups(Store const& store);
// True unless the manifest's maps list `map_id` with a group of manifest.groups that is absent.
bool map_groups_present(Store const& store, std::string_view map_id);
// Recomputes group_flags from pack_present.
void refresh_presence(Store& store);

// Marks pack `pack` present under the write lock, then refreshes the group flags.
void mark_pack_present(Store& store, std::uint32_t pack);
// A copy of pack_present taken under its read lock.
std::vector<bool> pack_present_flags(Store const& store);

} // namespace zarvo
