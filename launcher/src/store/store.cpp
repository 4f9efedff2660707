/*
 * Serves deciphered entry bytes out of enciphered pack files and tracks which packs, and hence
 * which groups, are on disk. A read goes from read_entry through open_pack, which takes the file
 * and key from the store's caches or fills them, then to pread and the keystream. Presence flows
 * one way: the open functions and mark_pack_present set the per-pack flags, refresh_presence turns
 * them into group flags, and the group queries read those. After a change to pack_present a
 * refresh must follow, or group answers stay stale.
 */
#include "store/store.hpp"

#include "store/state_files.hpp"

#include <openssl/sha.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>

namespace zarvo {
namespace {

// The cipher's 32-bit block counter reaches 2^38 bytes into a pack.
constexpr std::uint64_t keystream_limit = std::uint64_t{1} << 38;

// The open file and key of `pack`, opening and keying it on first use. The lock is held through
// the open and the key derivation so that a pack is opened once per store however many threads
// ask for it at once; a failed open caches nothing.
std::expected<OpenPack, IoError> open_pack(Store const& store, std::uint32_t pack) {
    std::lock_guard lock(store.open_packs_mutex);
    if (pack >= store.index.pack_names.size()) {
        return std::unexpected(IoError::from_errno(EINVAL));
    }
    auto const& name = store.index.pack_names[pack];
    auto key = store.pack_keys.find(pack);
    // A cached file implies a stored key: the key is stored before its file is inserted, and
    // evicting a file leaves the key in place, so `key->second` is valid here.
    if (auto file = store.open_packs.find(pack)) {
        return OpenPack{std::move(file), key->second};
    }
    auto descriptor = open_regular_for_reading(pack_path(store.root, name).c_str());
    if (!descriptor) {
        return std::unexpected(std::move(descriptor.error()));
    }
    if (key == store.pack_keys.end()) {
        key = store.pack_keys.emplace(pack, zopack::derive_pack_key(name)).first;
    }
    auto file = std::make_shared<PackFile const>(descriptor->release());
    store.open_packs.insert(pack, file);
    return OpenPack{std::move(file), key->second};
}

} // namespace

std::shared_ptr<PackFile const> OpenPackCache::find(std::uint32_t pack) {
    auto found = files_.find(pack);
    if (found == files_.end()) {
        return nullptr;
    }
    // splice relinks the node without copying it, so the iterator kept in the slot stays valid and
    // now points at the front.
    recent_.splice(recent_.begin(), recent_, found->second.use);
    return found->second.file;
}

void OpenPackCache::insert(std::uint32_t pack, std::shared_ptr<PackFile const> file) {
    if (auto found = files_.find(pack); found != files_.end()) {
        found->second.file = std::move(file);
        recent_.splice(recent_.begin(), recent_, found->second.use);
        return;
    }
    // Evicting before adding keeps the count within the limit: with limit 2 and recent order 5, 3,
    // inserting 8 drops 3 and leaves 8, 5. The map entry goes first because its key is read from
    // the list node that pop_back destroys.
    while (files_.size() >= limit_) {
        files_.erase(recent_.back());
        recent_.pop_back();
    }
    recent_.push_front(pack);
    files_.emplace(pack, Slot{std::move(file), recent_.begin()});
}

Store::Store(std::filesystem::path root_folder, FileIndex file_index, std::size_t open_pack_limit)
    : root(std::move(root_folder)), index(std::move(file_index)), open_packs(open_pack_limit) {}

std::shared_ptr<Store> open_store(std::filesystem::path root, FileIndex index,
                                  std::size_t open_pack_limit) {
    auto store = std::make_shared<Store>(std::move(root), std::move(index), open_pack_limit);
    {
        auto stats = load_packstat(store->root);
        std::unique_lock lock(store->pack_present_mutex);
        store->pack_present = quick_check_packs(store->root, store->index.pack_names,
                                                store->index.manifest.packs, stats);
    }
    refresh_presence(*store);
    return store;
}

std::shared_ptr<Store> open_store_with_presence(std::filesystem::path root, FileIndex index,
                                                std::vector<bool> pack_present,
                                                std::size_t open_pack_limit) {
    if (pack_present.size() != index.pack_names.size()) {
        return open_store(std::move(root), std::move(index), open_pack_limit);
    }
    auto store = std::make_shared<Store>(std::move(root), std::move(index), open_pack_limit);
    {
        std::unique_lock lock(store->pack_present_mutex);
        store->pack_present = std::move(pack_present);
    }
    refresh_presence(*store);
    return store;
}

std::expected<std::vector<std::uint8_t>, IoError>
read_entry(Store const& store, IndexEntry const& entry, std::optional<ByteRange> range) {
    auto [start, end] = range.value_or(ByteRange{0, entry.size});
    // Subtracting from the limit instead of adding to the offset avoids 64-bit wrap-around, and
    // testing the offset first keeps the subtraction from going below zero. For an entry of size
    // 100 near the pack's start, {20, 50} yields 30 bytes, {100, 100} yields none and {90, 101} is
    // refused.
    if (start > end || end > entry.size || entry.offset > keystream_limit ||
        end > keystream_limit - entry.offset) {
        return std::unexpected(IoError::from_errno(EINVAL));
    }
    auto pack = open_pack(store, entry.pack);
    if (!pack) {
        return std::unexpected(std::move(pack.error()));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - start));
    std::uint64_t const first = entry.offset + start;
    std::size_t filled = 0;
    // pread may return fewer bytes than asked, so the loop resumes at `first + filled` until the
    // buffer is full.
    while (filled < bytes.size()) {
        auto count = ::pread(pack->file->descriptor(), bytes.data() + filled, bytes.size() - filled,
                             static_cast<off_t>(first + filled));
        if (count < 0) {
            return std::unexpected(IoError::from_errno(errno));
        }
        if (count == 0) {
            return std::unexpected(IoError::unexpected_eof());
        }
        filled += static_cast<std::size_t>(count);
    }
    // The keystream position is the absolute pack offset, not the offset in the entry, so a range
    // deciphers on its own: entry offset 1000 with start 20 gives 1020.
    zopack::apply_pack_keystream(pack->key, first, bytes);
    return bytes;
}

bool verify_entry(Store const& store, IndexEntry const& entry) {
    auto bytes = read_entry(store, entry);
    if (!bytes) {
        return false;
    }
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes->data(), bytes->size(), digest);
    return std::equal(entry.hash.begin(), entry.hash.end(), digest);
}

bool group_present(Store const& store, std::uint16_t group) {
    if (group == no_group) {
        return true;
    }
    std::shared_lock lock(store.group_flags_mutex);
    return group < store.group_flags.size() && store.group_flags[group] != 0;
}

std::vector<std::string> present_groups(Store const& store) {
    auto const& groups = store.index.manifest.groups;
    std::vector<std::string> names;
    std::shared_lock lock(store.group_flags_mutex);
    auto count = std::min(groups.size(), store.group_flags.size());
    for (std::size_t position = 0; position < count; ++position) {
        if (store.group_flags[position] == 1) {
            names.push_back(groups[position]);
        }
    }
    return names;
}

bool map_groups_present(Store const& store, std::string_view map_id) {
    auto const& manifest = store.index.manifest;
    auto map = manifest.maps.find(std::string(map_id));
    if (map == manifest.maps.end()) {
        return true;
    }
    for (auto const& name : map->second) {
        auto position = std::find(manifest.groups.begin(), manifest.groups.end(), name);
        if (position != manifest.groups.end() &&
            !group_present(store, static_cast<std::uint16_t>(position - manifest.groups.begin()))) {
            return false;
        }
    }
    return true;
}

void refresh_presence(Store& store) {
    std::shared_lock packs_lock(store.pack_present_mutex);
    // Groups start as present and one absent pack clears the flag, so a group without packs counts
    // as present. With pack_groups {0, 0, 1} and presence {true, false, true} the flags become {0,
    // 1}.
    std::vector<std::uint8_t> flags(store.index.manifest.groups.size(), 1);
    auto const& pack_groups = store.index.pack_groups;
    auto count = std::min(pack_groups.size(), store.pack_present.size());
    for (std::size_t pack = 0; pack < count; ++pack) {
        auto group = pack_groups[pack];
        if (group != no_group && !store.pack_present[pack] && group < flags.size()) {
            flags[group] = 0;
        }
    }
    // The read lock on pack_present is still held here, so no pack can be marked between computing
    // the flags and publishing them; otherwise a slower refresh could overwrite newer flags with
    // older ones.
    std::unique_lock groups_lock(store.group_flags_mutex);
    store.group_flags = std::move(flags);
}

void mark_pack_present(Store& store, std::uint32_t pack) {
    {
        std::unique_lock lock(store.pack_present_mutex);
        if (pack < store.pack_present.size()) {
            store.pack_present[pack] = true;
        }
    }
    // The write lock must be released by now, because refresh_presence locks the same mutex and
    // std::shared_mutex is not recursive.
    refresh_presence(store);
}

std::vector<bool> pack_present_flags(Store const& store) {
    std::shared_lock lock(store.pack_present_mutex);
    return store.pack_present;
}

} // namespace zarvo
