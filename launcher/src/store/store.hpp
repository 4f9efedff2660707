#pragma once

// The opened content of one install folder for one build: its file index, the packs opened so
// far with their keys, and which packs and background groups are present. Shared through
// std::shared_ptr<Store> by the application state, the background download and the game
// window's asset server; the last holder to let go closes the packs.
//
// Locks, each guarding the field below it; `index` and `root` are immutable and need none:
//   open_packs_mutex (std::mutex)          open_packs and pack_keys: held only to look up, open
//                                          and key a pack, never during a file read.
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
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The packs a store holds open, at most `limit` at once: a build can have more packs than the
// process may have descriptors, so opening one more closes the least recently read. A reader
// keeps its own reference to the file, so closing it here never cuts a read short; a pack
// closed here is opened again on its next read. Not thread-safe: the store's open_packs_mutex
// guards it.
class OpenPackCache {
public:
    explicit OpenPackCache(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

    // The open file of `pack`, now the most recently used; nothing when it is not open.
    std::shared_ptr<PackFile const> find(std::uint32_t pack);
    // Keeps `file` as the most recently used, closing the least recently used beyond the limit.
    void insert(std::uint32_t pack, std::shared_ptr<PackFile const> file);

    std::size_t size() const { return files_.size(); }
    bool empty() const { return files_.empty(); }
    std::size_t limit() const { return limit_; }

private:
    struct Slot {
        std::shared_ptr<PackFile const> file;
        std::list<std::uint32_t>::iterator use;
    };
    std::size_t limit_;
    std::list<std::uint32_t> recent_; // most recently used first
    std::unordered_map<std::uint32_t, Slot> files_;
};

// How many packs one store keeps open. Two stores exist at once during a repair, and the game's
// requests, the HTTP client and the shell need descriptors too, so this stays well below the
// usual limit of 1,024 open files.
inline constexpr std::size_t default_open_pack_limit = 256;

class Store {
public:
    Store(std::filesystem::path root, FileIndex index,
          std::size_t open_pack_limit = default_open_pack_limit);
    Store(Store const&) = delete;
    Store& operator=(Store const&) = delete;

    std::filesystem::path const root;
    FileIndex const index;

    mutable std::mutex open_packs_mutex;
    mutable OpenPackCache open_packs;                           // filled on first read, bounded
    mutable std::map<std::uint32_t, zopack::PackKey> pack_keys; // derived once per pack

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
// computes the group flags. At most `open_pack_limit` packs are held open at once. Cannot fail:
// missing or changed packs count as absent.
std::shared_ptr<Store> open_store(std::filesystem::path root, FileIndex index,
                                  std::size_t open_pack_limit = default_open_pack_limit);

// Opens the store with the presence of its packs already established by the caller on this thread
// (per pack of `index`, in pack_names order, by the same test as the quick check), so the packs
// are not looked at again. A list of another length is not trusted: the packs are quick-checked.
std::shared_ptr<Store>
open_store_with_presence(std::filesystem::path root, FileIndex index,
                         std::vector<bool> pack_present,
                         std::size_t open_pack_limit = default_open_pack_limit);

// The deciphered bytes of `entry` (an entry of the store's index or its fallback), whole or the
// `range` of it. The pack is opened and keyed on first use (its open error is returned and
// retried next time; only a regular file opens, so a FIFO at a pack path never blocks a read); a
// pack shorter than the range gives IoError::unexpected_eof(); a range with end before start or
// beyond the entry's size gives EINVAL. Any thread.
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
