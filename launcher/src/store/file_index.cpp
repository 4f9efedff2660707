#include "store/file_index.hpp"

#include "store/state_files.hpp"

#include <zopack/shard.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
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

// Hashes and compares texts and views alike, so that the name maps are searched by view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};
using TextMap = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

std::string const too_large_text = "file index: too large";

} // namespace

// Resolves pack and group names and interns version tags and traits while the entries of all
// shards are appended in read order; the maps live only as long as one build. Entries are built
// once, straight from the shard text: the path goes into the index's buffer and the rest into one
// record.
class IndexBuilder final : public zopack::FileEntrySink {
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
        // The counts only size the list; nothing compares them with the real counts.
        index_.entries.records_.reserve(std::min<std::size_t>(expected_entries, max_entries));
    }

    Top const& manifest() const { return index_.manifest; }

    // The first problem of the entries added so far, if any.
    std::optional<std::string> const& failure() const { return failure_; }

    void add(zopack::FileEntryView const& file) override {
        if (failure_) {
            return;
        }
        if (auto added = resolve(file); !added) {
            failure_ = std::move(added.error());
        }
    }

    std::expected<void, std::string> add_owned(std::vector<FileEntry> const& files) {
        for (auto const& file : files) {
            add(zopack::FileEntryView{
                file.path, file.pack, file.offset, file.size, file.hash, file.kind, file.version,
                file.fallback_pack, file.fallback_offset, file.fallback_size, file.fallback_hash});
            if (failure_) {
                return std::unexpected(*failure_);
            }
        }
        return {};
    }

    FileIndex finish() && {
        auto& entries = index_.entries;
        if (!in_order_) {
            sort_by_path();
        }
        entries.paths_.shrink_to_fit();
        entries.records_.shrink_to_fit();
        entries.traits_.shrink_to_fit();
        entries.take_samples();
        return std::move(index_);
    }

private:
    using Record = IndexEntries::Record;
    using Traits = IndexEntries::Traits;
    static constexpr std::size_t max_entries = std::numeric_limits<std::uint32_t>::max() - 1;

    std::expected<void, std::string> resolve(zopack::FileEntryView const& file) {
        auto& entries = index_.entries;
        auto pack = pack_indexes_.find(file.pack);
        if (pack == pack_indexes_.end()) {
            return std::unexpected(std::string(file.path) + ": unknown pack " +
                                   std::string(file.pack));
        }
        auto hash = decode_hash(file.hash);
        if (!hash) {
            return std::unexpected(std::string(file.path) + ": bad hash");
        }
        Traits traits;
        traits.pack = pack->second;
        traits.version = intern_version(file.version);
        traits.kind = file.kind.empty() ? 'u' : file.kind.front();
        std::uint32_t const position = static_cast<std::uint32_t>(entries.records_.size());
        if (!file.fallback_pack.empty()) {
            auto fallback_pack = pack_indexes_.find(file.fallback_pack);
            if (fallback_pack == pack_indexes_.end()) {
                return std::unexpected(std::string(file.path) + ": unknown pack " +
                                       std::string(file.fallback_pack));
            }
            auto fallback_hash = decode_hash(file.fallback_hash);
            if (!fallback_hash) {
                return std::unexpected(std::string(file.path) + ": bad hash");
            }
            IndexEntry fallback;
            fallback.offset = file.fallback_offset;
            fallback.size = file.fallback_size;
            fallback.hash = *fallback_hash;
            fallback.pack = fallback_pack->second;
            fallback.version = traits.version;
            fallback.kind = traits.kind;
            traits.has_fallback = true;
            entries.fallback_owners_.push_back(position);
            entries.fallbacks_.push_back(fallback);
        }
        if (entries.records_.size() >= max_entries ||
            file.path.size() > std::numeric_limits<std::uint32_t>::max() - entries.paths_.size()) {
            return std::unexpected(too_large_text);
        }
        if (in_order_ && !entries.records_.empty()) {
            in_order_ = entries.path(entries.records_.size() - 1) < file.path;
        }
        entries.paths_.insert(entries.paths_.end(), file.path.begin(), file.path.end());
        Record record;
        record.hash = *hash;
        record.offset_low = static_cast<std::uint32_t>(file.offset);
        record.offset_high = static_cast<std::uint32_t>(file.offset >> 32);
        record.size = file.size < IndexEntries::wide_size ? static_cast<std::uint32_t>(file.size)
                                                          : IndexEntries::wide_size;
        if (record.size == IndexEntries::wide_size) {
            entries.wide_sizes_.emplace_back(position, file.size);
        }
        record.path_end = static_cast<std::uint32_t>(entries.paths_.size());
        record.traits = intern_traits(traits);
        entries.records_.push_back(record);
        return {};
    }

    std::uint32_t intern_version(std::string_view version) {
        auto found = version_indexes_.find(version);
        if (found != version_indexes_.end()) {
            return found->second;
        }
        auto position = static_cast<std::uint32_t>(index_.versions.size());
        version_indexes_.emplace(std::string(version), position);
        index_.versions.emplace_back(version);
        return position;
    }

    struct TraitsHash {
        std::size_t operator()(Traits const& traits) const {
            std::uint64_t key = (std::uint64_t{traits.pack} << 32 | traits.version) ^
                                (std::uint64_t{static_cast<unsigned char>(traits.kind)} << 24) ^
                                (traits.has_fallback ? 0x9E3779B97F4A7C15u : 0);
            return std::hash<std::uint64_t>{}(key * 0x9E3779B97F4A7C15u);
        }
    };

    std::uint32_t intern_traits(Traits const& traits) {
        // Neighbouring entries often share their traits.
        if (!index_.entries.traits_.empty() && index_.entries.traits_[last_traits_] == traits) {
            return last_traits_;
        }
        auto [found, added] = traits_indexes_.try_emplace(
            traits, static_cast<std::uint32_t>(index_.entries.traits_.size()));
        if (added) {
            index_.entries.traits_.push_back(traits);
        }
        last_traits_ = found->second;
        return last_traits_;
    }

    // Puts the entries in path order, stably, and lays the paths out again in that order. The
    // merge starts from the runs already in order: each shard is usually sorted, so a build of k
    // shards needs about log2(k) passes instead of log2(n).
    void sort_by_path() {
        auto& entries = index_.entries;
        std::size_t const count = entries.size();
        std::vector<std::uint32_t> order(count);
        for (std::size_t position = 0; position < count; ++position) {
            order[position] = static_cast<std::uint32_t>(position);
        }
        auto before = [&entries](std::uint32_t left, std::uint32_t right) {
            return entries.path(left) < entries.path(right);
        };
        if (count <= 20) {
            std::stable_sort(order.begin(), order.end(), before); // insertion sort
        } else {
            merge_runs(order, before);
        }

        IndexEntries sorted;
        sorted.paths_.reserve(entries.paths_.size());
        sorted.records_.reserve(count);
        sorted.traits_ = std::move(entries.traits_);
        sorted.fallback_owners_.reserve(entries.fallback_owners_.size());
        sorted.fallbacks_.reserve(entries.fallbacks_.size());
        sorted.wide_sizes_.reserve(entries.wide_sizes_.size());
        for (std::size_t position = 0; position < count; ++position) {
            std::uint32_t const old = order[position];
            auto const path = entries.path(old);
            sorted.paths_.insert(sorted.paths_.end(), path.begin(), path.end());
            Record record = entries.records_[old];
            record.path_end = static_cast<std::uint32_t>(sorted.paths_.size());
            sorted.records_.push_back(record);
            auto const new_position = static_cast<std::uint32_t>(position);
            if (record.size == IndexEntries::wide_size) {
                auto wide = std::lower_bound(entries.wide_sizes_.begin(), entries.wide_sizes_.end(),
                                             std::pair<std::uint32_t, std::uint64_t>(old, 0));
                sorted.wide_sizes_.emplace_back(new_position, wide->second);
            }
            if (sorted.traits_[record.traits].has_fallback) {
                auto owner = std::lower_bound(entries.fallback_owners_.begin(),
                                              entries.fallback_owners_.end(), old);
                sorted.fallback_owners_.push_back(new_position);
                sorted.fallbacks_.push_back(entries.fallbacks_[static_cast<std::size_t>(
                    owner - entries.fallback_owners_.begin())]);
            }
        }
        entries = std::move(sorted);
    }

    template <class Before>
    static void merge_runs(std::vector<std::uint32_t>& order, Before const& before) {
        std::vector<std::size_t> run_starts{0};
        for (std::size_t position = 1; position < order.size(); ++position) {
            if (before(order[position], order[position - 1])) {
                run_starts.push_back(position);
            }
        }
        std::vector<std::uint32_t> buffer(order.size());
        while (run_starts.size() > 1) {
            std::vector<std::size_t> merged_starts;
            for (std::size_t run = 0; run < run_starts.size(); run += 2) {
                std::size_t begin = run_starts[run];
                std::size_t middle =
                    run + 1 < run_starts.size() ? run_starts[run + 1] : order.size();
                std::size_t end = run + 2 < run_starts.size() ? run_starts[run + 2] : order.size();
                auto at = [&order](std::size_t position) {
                    return order.begin() + static_cast<std::ptrdiff_t>(position);
                };
                // std::merge takes from the first range on ties: the earlier entry stays first.
                std::merge(at(begin), at(middle), at(middle), at(end),
                           buffer.begin() + static_cast<std::ptrdiff_t>(begin), before);
                merged_starts.push_back(begin);
            }
            order.swap(buffer);
            run_starts = std::move(merged_starts);
        }
    }

    FileIndex index_;
    TextMap pack_indexes_;
    TextMap version_indexes_;
    std::unordered_map<Traits, std::uint32_t, TraitsHash> traits_indexes_;
    std::uint32_t last_traits_ = 0;
    bool in_order_ = true; // strictly increasing paths so far
    std::optional<std::string> failure_;
};

bool IndexEntry::operator==(IndexEntry const& other) const {
    bool same_fallback = (fallback == nullptr) == (other.fallback == nullptr) &&
                         (fallback == nullptr || *fallback == *other.fallback);
    return path == other.path && offset == other.offset && size == other.size &&
           hash == other.hash && same_fallback && pack == other.pack && version == other.version &&
           kind == other.kind;
}

std::string_view IndexEntries::path(std::size_t position) const {
    std::uint32_t const begin = position == 0 ? 0 : records_[position - 1].path_end;
    return std::string_view(paths_.data() + begin, records_[position].path_end - begin);
}

IndexEntry IndexEntries::operator[](std::size_t position) const {
    Record const& record = records_[position];
    Traits const& traits = traits_[record.traits];
    IndexEntry entry;
    entry.path = path(position);
    entry.offset = std::uint64_t{record.offset_high} << 32 | record.offset_low;
    entry.size = record.size;
    if (record.size == wide_size) {
        auto wide = std::lower_bound(
            wide_sizes_.begin(), wide_sizes_.end(),
            std::pair<std::uint32_t, std::uint64_t>(static_cast<std::uint32_t>(position), 0));
        entry.size = wide->second;
    }
    entry.hash = record.hash;
    if (traits.has_fallback) {
        auto owner = std::lower_bound(fallback_owners_.begin(), fallback_owners_.end(),
                                      static_cast<std::uint32_t>(position));
        entry.fallback = &fallbacks_[static_cast<std::size_t>(owner - fallback_owners_.begin())];
    }
    entry.pack = traits.pack;
    entry.version = traits.version;
    entry.kind = traits.kind;
    return entry;
}

void IndexEntries::PackedTexts::add(std::string_view item) {
    text.insert(text.end(), item.begin(), item.end());
    ends.push_back(static_cast<std::uint32_t>(text.size()));
}

void IndexEntries::take_samples() {
    samples_ = PackedTexts{};
    upper_samples_ = PackedTexts{};
    std::size_t total = 0;
    for (std::size_t position = 0; position < size(); position += sample_stride) {
        total += path(position).size();
    }
    samples_.text.reserve(total);
    samples_.ends.reserve(size() / sample_stride + 1);
    for (std::size_t position = 0; position < size(); position += sample_stride) {
        samples_.add(path(position));
    }
    for (std::size_t sample = 0; sample < samples_.size(); sample += sample_stride) {
        upper_samples_.add(samples_[sample]);
    }
    samples_.text.shrink_to_fit();
    upper_samples_.text.shrink_to_fit();
    upper_samples_.ends.shrink_to_fit();
}

namespace {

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

} // namespace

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
        // A shard that is malformed as a whole reports that before any entry's own problem.
        if (auto read = zopack::read_shard(shard.id, *bytes, builder); !read) {
            return std::unexpected(std::move(read.error()));
        }
        if (builder.failure()) {
            return std::unexpected(*builder.failure());
        }
    }
    return std::move(builder).finish();
}

std::expected<FileIndex, std::string>
build_file_index_from_entries(Top manifest, std::vector<std::vector<FileEntry>> const& shards) {
    std::size_t expected = 0;
    for (auto const& entries : shards) {
        expected += entries.size();
    }
    IndexBuilder builder(std::move(manifest), expected);
    for (auto const& entries : shards) {
        if (auto added = builder.add_owned(entries); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    return std::move(builder).finish();
}

namespace {

// Asks for the bytes [begin, end) at once, so that their cache misses overlap instead of queueing
// behind each step of a bisection.
void prefetch(void const* begin, void const* end) {
    for (auto const* line = static_cast<char const*>(begin); line < end; line += 64) {
        __builtin_prefetch(line);
    }
}

// The first position in [low, high) whose text is greater than `key` (high when none is), by
// bisection over texts in increasing order.
template <class TextAt>
std::size_t first_greater(std::size_t low, std::size_t high, TextAt const& text_at,
                          std::string_view key) {
    std::size_t remaining = high - low;
    while (remaining > 0) {
        std::size_t const half = remaining / 2;
        if (!(key < text_at(low + half))) {
            low += half + 1;
            remaining -= half + 1;
        } else {
            remaining = half;
        }
    }
    return low;
}

} // namespace

std::optional<IndexEntry> find_entry(FileIndex const& index, std::string_view path) {
    // The last entry whose path is not greater than the key: among equal paths, the one read last.
    // Each level narrows the search to the items that follow the last sample not greater than
    // the key, up to the next sample: every item from that one on is greater than the key.
    auto const& entries = index.entries;
    std::size_t const count = entries.size();
    if (count == 0) {
        return std::nullopt;
    }
    constexpr std::size_t stride = IndexEntries::sample_stride;

    auto const& upper = entries.upper_samples_;
    std::size_t const low = first_greater(
        0, upper.size(), [&](std::size_t k) { return upper[k]; }, path);
    if (low == 0) {
        return std::nullopt;
    }

    // One group of samples; its first sample is the upper sample found.
    auto const& samples = entries.samples_;
    std::size_t const first_sample = (low - 1) * stride;
    std::size_t const last_sample = std::min(first_sample + stride, samples.size());
    auto const group = samples[first_sample];
    prefetch(group.data(), group.data() + stride * group.size());
    prefetch(samples.ends.data() + first_sample, samples.ends.data() + last_sample);
    std::size_t const sample = first_greater(
        first_sample + 1, last_sample, [&](std::size_t k) { return samples[k]; }, path);

    // One block of records; its first path is the sample found.
    std::size_t const first = (sample - 1) * stride;
    std::size_t const last = std::min(first + stride, count);
    auto const block = entries.path(first);
    prefetch(entries.records_.data() + first, entries.records_.data() + last);
    prefetch(block.data(), block.data() + stride * block.size());
    std::size_t const candidate =
        first_greater(
            first + 1, last, [&](std::size_t k) { return entries.path(k); }, path) -
        1;
    if (entries.path(candidate) != path) {
        return std::nullopt;
    }
    return entries[candidate];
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
