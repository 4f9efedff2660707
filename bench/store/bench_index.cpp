// The file index at 10,000, 100,000 and 1,000,000 entries in 10 shards, each figure printed with
// its goal beside it:
//   - build: build_file_index against its floor, inflating and parsing the same shard files into
//     entry lists (parse_shard), median of interleaved rounds; goal within 1.3x;
//   - memory: the bytes that a built index holds per entry, against the bytes of its paths plus
//     16 bytes per entry; goal within 1.5x;
//   - lookup: find_entry of random paths that exist; goal under 0.5 us and no allocation.
// Shards either split the sorted paths into runs, as releases are published ("in order"), or
// interleave them so that the build must sort ("mixed").
//
// Usage: bench_store_index [rounds [entries]]   (default 5 rounds, every size)

#include "store/file_index.hpp"
#include "store/state_files.hpp"

#include <zopack/shard.hpp>

#include <malloc.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

// The counting operator new below hands out malloc memory and its delete frees it, a pairing
// that GCC cannot see through once both are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> allocation_count{0};
std::atomic<std::int64_t> live_bytes{0};

} // namespace

// Counts every allocation of the program and the bytes it holds, so that the lookup can show it
// makes none and the build what it keeps.
void* operator new(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(memory)),
                             std::memory_order_relaxed);
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    if (memory != nullptr) {
        live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(memory)),
                             std::memory_order_relaxed);
    }
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    operator delete(memory);
}

namespace {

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

// An install folder holding the shard files and the manifest naming them.
struct Release {
    std::filesystem::path root;
    zarvo::Top manifest;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> shards;
    std::size_t entry_count = 0;
    std::size_t path_bytes = 0;

    Release(std::size_t entries, bool interleaved) : entry_count(entries) {
        root =
            std::filesystem::temp_directory_path() /
            ("zarvo-bench-store-index-" + std::to_string(entries) + (interleaved ? "-mixed" : ""));
        std::filesystem::remove_all(root);
        manifest.format = 3;
        for (int pack = 0; pack < 8; ++pack) {
            manifest.packs["pack" + std::to_string(pack)] = zarvo::PackInfo{1 << 30, "", ""};
        }
        std::size_t const per_shard = entries / shard_count;
        for (std::size_t shard = 0; shard < shard_count; ++shard) {
            std::string text = "[";
            for (std::size_t item = 0; item < per_shard; ++item) {
                std::size_t number =
                    interleaved ? item * shard_count + shard : shard * per_shard + item;
                if (item != 0) {
                    text += ",";
                }
                auto path = path_of(number);
                path_bytes += path.size();
                text += "[\"" + path + "\",\"pack" + std::to_string(number % 8) + "\"," +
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
            manifest.shards.push_back(zarvo::ShardRef{id, static_cast<std::uint32_t>(per_shard)});
            shards.emplace_back(id, std::move(bytes));
        }
    }
    ~Release() { std::filesystem::remove_all(root); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The floor: inflating, checking and parsing the same shard files (already in memory) and
// nothing else. The parsed lists are kept until all shards are read, as any index of them must
// keep its entries.
double parse_only(Release const& release) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<zopack::FileEntry>> parsed_shards;
    std::size_t entries = 0;
    for (auto const& [id, bytes] : release.shards) {
        auto parsed = zopack::parse_shard(id, bytes);
        if (!parsed) {
            std::fprintf(stderr, "%s\n", parsed.error().c_str());
            std::abort();
        }
        entries += parsed->size();
        parsed_shards.push_back(std::move(*parsed));
    }
    double seconds = seconds_since(start);
    if (entries != release.entry_count) {
        std::abort();
    }
    return seconds;
}

double build(Release const& release) {
    auto start = std::chrono::steady_clock::now();
    auto index = zarvo::build_file_index(release.manifest, release.root);
    double seconds = seconds_since(start);
    if (!index || index->entries.size() != release.entry_count) {
        std::abort();
    }
    return seconds;
}

void measure(std::size_t entries, bool interleaved, int rounds) {
    Release release(entries, interleaved);
    std::vector<double> parse_times;
    std::vector<double> build_times;
    for (int round = 0; round < rounds; ++round) {
        parse_times.push_back(parse_only(release));
        build_times.push_back(build(release));
    }
    double const parse_seconds = median(parse_times);
    double const build_seconds = median(build_times);

    // What one built index holds, beyond what the manifest handed to it holds.
    std::int64_t const before = live_bytes.load();
    auto index = zarvo::build_file_index(release.manifest, release.root);
    std::int64_t const held = live_bytes.load() - before;
    double const bytes_per_entry = static_cast<double>(held) / static_cast<double>(entries);
    double const budget_per_entry =
        1.5 * (static_cast<double>(release.path_bytes) / static_cast<double>(entries) + 16.0);

    std::vector<std::string> keys;
    std::mt19937 random(7);
    for (int key = 0; key < 4096; ++key) {
        keys.push_back(path_of(random() % entries));
    }
    std::size_t const lookups = 4'000'000;
    std::uint64_t found = 0;
    std::vector<double> lookup_times;
    std::uint64_t allocations = 0;
    for (int round = 0; round < rounds; ++round) {
        auto allocations_before = allocation_count.load();
        auto start = std::chrono::steady_clock::now();
        for (std::size_t lookup = 0; lookup < lookups; ++lookup) {
            found += zarvo::find_entry(*index, keys[lookup & 4095]).has_value();
        }
        lookup_times.push_back(seconds_since(start) / static_cast<double>(lookups));
        allocations += allocation_count.load() - allocations_before;
    }
    if (found != lookups * static_cast<std::uint64_t>(rounds)) {
        std::abort();
    }
    double const lookup_us = median(lookup_times) * 1e6;

    std::printf("%9zu entries %-8s build %8.2f ms  parse-only %8.2f ms  ratio %5.2fx (goal <= "
                "1.30x)\n",
                entries, interleaved ? "mixed" : "in order", build_seconds * 1e3,
                parse_seconds * 1e3, build_seconds / parse_seconds);
    std::printf("%9s          memory %6.1f bytes/entry (paths %.1f + 16 = %.1f; goal <= %.1f, "
                "%.2fx of 1.50x)\n",
                "", bytes_per_entry,
                static_cast<double>(release.path_bytes) / static_cast<double>(entries),
                budget_per_entry / 1.5, budget_per_entry, bytes_per_entry / budget_per_entry * 1.5);
    std::printf("%9s          find_entry %.3f us (goal < 0.500 us)  allocations/lookup %.3f "
                "(goal 0)\n",
                "", lookup_us,
                static_cast<double>(allocations) /
                    (static_cast<double>(lookups) * static_cast<double>(rounds)));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::ifstream load("/proc/loadavg");
    std::string load_text;
    std::getline(load, load_text);
    std::printf("file index, median of %d interleaved rounds; load average %s\n", rounds,
                load_text.c_str());
    // A second argument limits the run to one size (in order and mixed).
    if (argc > 2) {
        auto entries = static_cast<std::size_t>(std::atoll(argv[2]));
        measure(entries, false, rounds);
        measure(entries, true, rounds);
        return 0;
    }
    for (std::size_t entries : {10'000, 100'000, 1'000'000}) {
        measure(entries, false, rounds);
    }
    measure(1'000'000, true, rounds);
    return 0;
}
