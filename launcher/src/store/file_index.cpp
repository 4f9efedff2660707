#include "store/file_index.hpp"

#include "store/state_files.hpp"

#include <zopack/shard.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

namespace zarvo {
namespace {

// The value of each byte as a hexadecimal digit of either case, or -1. A table, because every
// entry of a build has one or two hashes to decode.
constexpr std::array<std::int8_t, 256> hex_values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int digit = 0; digit < 10; ++digit) {
        values['0' + digit] = static_cast<std::int8_t>(digit);
    }
    for (int digit = 0; digit < 6; ++digit) {
        values['a' + digit] = static_cast<std::int8_t>(10 + digit);
        values['A' + digit] = static_cast<std::int8_t>(10 + digit);
    }
    return values;
}();

int hex_value(char digit) {
    return hex_values[static_cast<unsigned char>(digit)];
}

// 32 hexadecimal digits of either case as 16 bytes.
std::optional<EntryHash> decode_hash(std::string_view text) {
    if (text.size() != 32) {
        return std::nullopt;
    }
    EntryHash hash{};
    int invalid = 0;
    for (std::size_t position = 0; position < hash.size(); ++position) {
        int high = hex_value(text[position * 2]);
        int low = hex_value(text[position * 2 + 1]);
        invalid |= high | low;
        hash[position] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (invalid < 0) {
        return std::nullopt;
    }
    return hash;
}

bool path_before(IndexEntry const& left, IndexEntry const& right) {
    return left.path < right.path;
}

// A stable merge sort by path that starts from the runs already in order: each shard is usually
// sorted, so a build of k shards needs about log2(k) merge passes instead of log2(n), and entries
// that arrive in order cost one linear pass and no move at all. Among equal paths the entry read
// last stays last, as find_entry needs.
void sort_by_path(std::vector<IndexEntry>& entries) {
    if (entries.size() <= 20) {
        std::stable_sort(entries.begin(), entries.end(), path_before); // insertion sort
        return;
    }
    std::vector<std::size_t> run_starts{0};
    for (std::size_t position = 1; position < entries.size(); ++position) {
        if (path_before(entries[position], entries[position - 1])) {
            run_starts.push_back(position);
        }
    }
    if (run_starts.size() == 1) {
        return;
    }
    std::vector<IndexEntry> buffer(entries.size());
    while (run_starts.size() > 1) {
        std::vector<std::size_t> merged_starts;
        for (std::size_t run = 0; run < run_starts.size(); run += 2) {
            std::size_t begin = run_starts[run];
            std::size_t middle = run + 1 < run_starts.size() ? run_starts[run + 1] : entries.size();
            std::size_t end = run + 2 < run_starts.size() ? run_starts[run + 2] : entries.size();
            auto at = [&entries](std::size_t position) {
                return std::make_move_iterator(entries.begin() +
                                               static_cast<std::ptrdiff_t>(position));
            };
            // std::merge takes from the first range on ties: the earlier entry stays first.
            std::merge(at(begin), at(middle), at(middle), at(end),
                       buffer.begin() + static_cast<std::ptrdiff_t>(begin), path_before);
            merged_starts.push_back(begin);
        }
        entries.swap(buffer);
        run_starts = std::move(merged_starts);
    }
}

// Resolves pack and group names and interns version tags while the entries of all shards are
// appended; the maps live only as long as one build.
class IndexBuilder {
public:
    IndexBuilder(Top manifest, std::size_t expected_entries) {
        index_.manifest = std::move(manifest);
        Top const& top = index_.manifest;
        std::unordered_map<std::string, std::uint16_t> group_positions;
        for (std::size_t position = 0; position < top.groups.size(); ++position) {
            // A name listed twice takes its last position.
            group_positions[top.groups[position]] = static_cast<std::uint16_t>(position);
        }
        index_.pack_names.reserve(top.packs.size());
        index_.pack_groups.reserve(top.packs.size());
        for (auto const& [name, info] : top.packs) {
            pack_indexes_.emplace(name, static_cast<std::uint32_t>(index_.pack_names.size()));
            index_.pack_names.push_back(name);
            auto group =
                info.group.empty() ? group_positions.end() : group_positions.find(info.group);
            index_.pack_groups.push_back(group == group_positions.end() ? no_group : group->second);
        }
        index_.versions.emplace_back();
        version_indexes_.emplace(std::string(), 0);
        index_.entries.reserve(expected_entries);
    }

    Top const& manifest() const { return index_.manifest; }

    std::expected<void, std::string> add(std::vector<FileEntry>& entries) {
        for (auto& file : entries) {
            auto pack = pack_indexes_.find(file.pack);
            if (pack == pack_indexes_.end()) {
                return std::unexpected(file.path + ": unknown pack " + file.pack);
            }
            auto hash = decode_hash(file.hash);
            if (!hash) {
                return std::unexpected(file.path + ": bad hash");
            }
            IndexEntry entry;
            entry.offset = file.offset;
            entry.size = file.size;
            entry.hash = *hash;
            entry.pack = pack->second;
            entry.version = intern_version(std::move(file.version));
            entry.kind = file.kind.empty() ? 'u' : file.kind.front();
            if (!file.fallback_pack.empty()) {
                auto fallback_pack = pack_indexes_.find(file.fallback_pack);
                if (fallback_pack == pack_indexes_.end()) {
                    return std::unexpected(file.path + ": unknown pack " + file.fallback_pack);
                }
                auto fallback_hash = decode_hash(file.fallback_hash);
                if (!fallback_hash) {
                    return std::unexpected(file.path + ": bad hash");
                }
                entry.fallback = std::make_unique<IndexEntry>();
                entry.fallback->offset = file.fallback_offset;
                entry.fallback->size = file.fallback_size;
                entry.fallback->hash = *fallback_hash;
                entry.fallback->pack = fallback_pack->second;
                entry.fallback->version = entry.version;
                entry.fallback->kind = entry.kind;
            }
            entry.path = std::move(file.path);
            index_.entries.push_back(std::move(entry));
        }
        return {};
    }

    FileIndex finish() && {
        sort_by_path(index_.entries);
        sample_paths(index_);
        return std::move(index_);
    }

private:
    std::uint32_t intern_version(std::string&& version) {
        auto found = version_indexes_.find(version);
        if (found != version_indexes_.end()) {
            return found->second;
        }
        auto position = static_cast<std::uint32_t>(index_.versions.size());
        version_indexes_.emplace(version, position);
        index_.versions.push_back(std::move(version));
        return position;
    }

    FileIndex index_;
    std::unordered_map<std::string, std::uint32_t> pack_indexes_;
    std::unordered_map<std::string, std::uint32_t> version_indexes_;
};

} // namespace

IndexEntry::IndexEntry(IndexEntry const& other)
    : path(other.path), offset(other.offset), size(other.size), hash(other.hash),
      fallback(other.fallback ? std::make_unique<IndexEntry>(*other.fallback) : nullptr),
      pack(other.pack), version(other.version), kind(other.kind) {}

IndexEntry& IndexEntry::operator=(IndexEntry const& other) {
    if (this != &other) {
        IndexEntry copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool IndexEntry::operator==(IndexEntry const& other) const {
    bool same_fallback = (fallback == nullptr) == (other.fallback == nullptr) &&
                         (fallback == nullptr || *fallback == *other.fallback);
    return path == other.path && offset == other.offset && size == other.size &&
           hash == other.hash && same_fallback && pack == other.pack && version == other.version &&
           kind == other.kind;
}

// Deflate expands at most 1,032 times, and every entry holds its 32-digit hash text, so a shard
// file of n bytes holds at most n * 1032 / 32 entries.
constexpr std::uint64_t deflate_max_expansion = 1032;
constexpr std::uint64_t entry_min_text = 32;

// The entry count to reserve for: the manifest's counts, each refused when the shard file's size
// cannot hold it, so that a signed manifest with a wrong count fails with a text instead of an
// allocation failure. The counts of shards from the first one without readable metadata on are
// not reserved for: reading that shard fails first.
std::expected<std::size_t, std::string> reserved_entries(Top const& manifest,
                                                         std::filesystem::path const& root) {
    std::size_t expected = 0;
    for (auto const& shard : manifest.shards) {
        struct stat status {};
        if (::stat(shard_index_path(root, shard.id).c_str(), &status) != 0) {
            break;
        }
        auto const size = static_cast<std::uint64_t>(status.st_size);
        if (shard.entries > size * deflate_max_expansion / entry_min_text) {
            return std::unexpected("shard " + shard.id + ": lists " +
                                   std::to_string(shard.entries) + " entries, more than its " +
                                   std::to_string(size) + " bytes can hold");
        }
        expected += shard.entries;
    }
    return expected;
}

std::expected<FileIndex, std::string> build_file_index(Top manifest,
                                                       std::filesystem::path const& root) {
    auto expected = reserved_entries(manifest, root);
    if (!expected) {
        return std::unexpected(std::move(expected.error()));
    }
    IndexBuilder builder(std::move(manifest), *expected);
    for (auto const& shard : builder.manifest().shards) {
        auto bytes = read_whole_file(shard_index_path(root, shard.id));
        if (!bytes) {
            return std::unexpected("shard " + shard.id + ": " + bytes.error().message);
        }
        auto entries = zopack::parse_shard(shard.id, *bytes);
        if (!entries) {
            return std::unexpected(std::move(entries.error()));
        }
        if (auto added = builder.add(*entries); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    return std::move(builder).finish();
}

std::expected<FileIndex, std::string>
build_file_index_from_entries(Top manifest, std::vector<std::vector<FileEntry>> shards) {
    std::size_t expected = 0;
    for (auto const& entries : shards) {
        expected += entries.size();
    }
    IndexBuilder builder(std::move(manifest), expected);
    for (auto& entries : shards) {
        if (auto added = builder.add(entries); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    return std::move(builder).finish();
}

void sample_paths(FileIndex& index) {
    auto& samples = index.samples;
    samples = PathSamples{};
    auto const& entries = index.entries;
    std::size_t total = 0;
    for (std::size_t position = 0; position < entries.size(); position += PathSamples::stride) {
        total += entries[position].path.size();
    }
    if (total > std::numeric_limits<std::uint32_t>::max()) {
        return; // absurdly long paths: search the entries directly
    }
    samples.text.reserve(total);
    samples.ends.reserve(entries.size() / PathSamples::stride + 1);
    for (std::size_t position = 0; position < entries.size(); position += PathSamples::stride) {
        samples.text += entries[position].path;
        samples.ends.push_back(static_cast<std::uint32_t>(samples.text.size()));
    }
    samples.entry_count = entries.size();
}

IndexEntry const* find_entry(FileIndex const& index, std::string_view path) {
    // The last entry whose path is not greater than the key: among equal paths, the one read last.
    auto const& entries = index.entries;
    auto first = entries.begin();
    auto last = entries.end();
    auto const& samples = index.samples;
    if (!samples.ends.empty() && samples.entry_count == entries.size()) {
        // Bisect the samples for the last one not greater than the key. Every entry after the
        // following sample is greater than the key, so the answer lies in that sample's block.
        auto sample_path = [&samples](std::size_t k) {
            std::size_t begin = k == 0 ? 0 : samples.ends[k - 1];
            return std::string_view(samples.text).substr(begin, samples.ends[k] - begin);
        };
        std::size_t low = 0;
        std::size_t count = samples.ends.size();
        while (count > 0) {
            std::size_t half = count / 2;
            if (!(path < sample_path(low + half))) {
                low += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        if (low == 0) {
            return nullptr;
        }
        std::size_t block = (low - 1) * PathSamples::stride;
        first = entries.begin() + static_cast<std::ptrdiff_t>(block);
        last = entries.begin() +
               static_cast<std::ptrdiff_t>(std::min(block + PathSamples::stride, entries.size()));
    }
    auto after =
        std::upper_bound(first, last, path, [](std::string_view key, IndexEntry const& entry) {
            return key < entry.path;
        });
    if (after == entries.begin()) {
        return nullptr;
    }
    auto const& candidate = *(after - 1);
    return candidate.path == path ? &candidate : nullptr;
}

std::string_view entry_version(FileIndex const& index, IndexEntry const& entry) {
    if (entry.kind == 'a') {
        auto const& dirs = index.manifest.dirs;
        auto found = dirs.find(std::string(two_component_prefix(entry.path)));
        return found == dirs.end() ? std::string_view() : std::string_view(found->second);
    }
    return index.versions[entry.version];
}

std::string_view two_component_prefix(std::string_view path) {
    auto first = path.find('/');
    if (first == std::string_view::npos) {
        return path;
    }
    auto second = path.find('/', first + 1);
    return second == std::string_view::npos ? path : path.substr(0, second);
}

} // namespace zarvo
