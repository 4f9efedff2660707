// The file index on a build of 1,000,000 entries in 10 shards: one lookup by path (find_entry,
// which the asset server makes per request and which must not allocate), and the whole build
// (build_file_index) beside only inflating and parsing the same shard files (parse_shard).

#include "store/file_index.hpp"
#include "store/state_files.hpp"

#include <zopack/shard.hpp>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>

// The counting operator new below hands out malloc memory and its delete frees it, a pairing
// that GCC cannot see through once both are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> allocation_count{0};

} // namespace

// Counts every allocation of the program, so that the lookup can show it makes none.
void* operator new(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

constexpr std::size_t entry_count = 1'000'000;
constexpr std::size_t shard_count = 10;

std::string path_of(std::size_t number) {
    char text[64];
    // Paths sort as their numbers do, 1,000 files per folder.
    std::snprintf(text, sizeof text, "assets/d%04zu/sub/file%07zu.png", number / 1000, number);
    return text;
}

std::vector<std::uint8_t> gzip(std::string const& text) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&stream, text.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string shard_id(std::string const& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    std::string id;
    char digits[3];
    for (int position = 0; position < 16; ++position) {
        std::snprintf(digits, sizeof digits, "%02x", digest[position]);
        id += digits;
    }
    return id;
}

// An install folder holding the 10 shard files and the manifest naming them; made once.
struct Build {
    std::filesystem::path root;
    zarvo::Top manifest;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> shards;

    // `interleaved`: shard k holds the paths k, k + 10, k + 20, ... so that the build must sort;
    // otherwise the shards split the sorted paths into runs, as releases are published.
    explicit Build(bool interleaved) {
        root = std::filesystem::temp_directory_path() /
               (interleaved ? "zarvo-bench-store-index-mixed" : "zarvo-bench-store-index");
        std::filesystem::remove_all(root);
        manifest.format = 3;
        for (int pack = 0; pack < 8; ++pack) {
            manifest.packs["pack" + std::to_string(pack)] = zarvo::PackInfo{1 << 30, "", ""};
        }
        std::size_t const per_shard = entry_count / shard_count;
        for (std::size_t shard = 0; shard < shard_count; ++shard) {
            std::string text = "[";
            for (std::size_t item = 0; item < per_shard; ++item) {
                std::size_t number =
                    interleaved ? item * shard_count + shard : shard * per_shard + item;
                if (item != 0) {
                    text += ",";
                }
                text += "[\"" + path_of(number) + "\",\"pack" + std::to_string(number % 8) + "\"," +
                        std::to_string(number * 1000) +
                        ",1000,\"00112233445566778899aabbccddeeff\",\"f\",\"v" +
                        std::to_string(number % 50) + "\",\"\",0,0,\"\"]";
            }
            text += "]";
            auto id = shard_id(text);
            auto bytes = gzip(text);
            if (!zarvo::write_atomic(zarvo::shard_index_path(root, id), bytes)) {
                std::abort();
            }
            manifest.shards.push_back(
                zarvo::ShardRef{id, static_cast<std::uint32_t>(entry_count / shard_count)});
            shards.emplace_back(id, std::move(bytes));
        }
    }
    ~Build() { std::filesystem::remove_all(root); }
};

Build& build(bool interleaved = false) {
    if (interleaved) {
        static Build mixed(true);
        return mixed;
    }
    static Build sorted(false);
    return sorted;
}

void FindEntry(benchmark::State& state) {
    static auto index = *zarvo::build_file_index(build().manifest, build().root);
    std::vector<std::string> keys;
    std::mt19937 random(7);
    for (int key = 0; key < 4096; ++key) {
        keys.push_back(path_of(random() % entry_count));
    }
    std::size_t next = 0;
    std::uint64_t found = 0;
    auto allocations_before = allocation_count.load();
    for (auto _ : state) {
        auto const* entry = zarvo::find_entry(index, keys[next++ & 4095]);
        found += entry != nullptr;
        benchmark::DoNotOptimize(entry);
    }
    auto allocations = allocation_count.load() - allocations_before;
    if (found != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("a key was not found");
    }
    state.counters["allocations_per_lookup"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(FindEntry);

void BuildFileIndex(benchmark::State& state) {
    auto& release = build(state.range(0) != 0);
    for (auto _ : state) {
        auto index = zarvo::build_file_index(release.manifest, release.root);
        if (!index || index->entries.size() != entry_count) {
            state.SkipWithError("build failed");
        }
        benchmark::DoNotOptimize(index);
    }
}
// Argument 0: shards in path order (no sort); 1: interleaved paths (a full sort).
BENCHMARK(BuildFileIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The floor: inflating, checking and parsing the same shard files (already in memory) and
// nothing else. The parsed lists are kept until all shards are read, as any index of them must
// keep its entries; freeing each list before the next shard would reuse hot memory that no
// build can reuse.
void InflateAndParseOnly(benchmark::State& state) {
    auto& release = build(state.range(0) != 0);
    for (auto _ : state) {
        std::size_t entries = 0;
        std::vector<std::vector<zopack::FileEntry>> parsed_shards;
        for (auto const& [id, bytes] : release.shards) {
            auto parsed = zopack::parse_shard(id, bytes);
            if (!parsed) {
                state.SkipWithError(parsed.error().c_str());
                break;
            }
            entries += parsed->size();
            parsed_shards.push_back(std::move(*parsed));
        }
        if (entries != entry_count) {
            state.SkipWithError("parse lost entries");
        }
        benchmark::DoNotOptimize(parsed_shards);
    }
}
BENCHMARK(InflateAndParseOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
