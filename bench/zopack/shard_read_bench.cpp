// Reading shards: a release of 1,000,000 entries in 10 shards (made once by the content
// builder), read with parse_shard (inflate, digest, JSON) and with read_file_entries alone.
// Also prints how long the builder took, as large test releases depend on it.

#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"

#include <zopack/shard.hpp>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

// Built on the first call and shared by both benchmarks, which call it before their timed loops so
// that the build is not counted.
zarvo::testing::Release const& release() {
    static zarvo::testing::Release const built = [] {
        // The folder is only needed while building: the benchmarks use the id, gzip and text held
        // in the returned value.
        zarvo::testing::TempFolder scratch;
        auto const folder = scratch.path() / "release";
        auto const start = std::chrono::steady_clock::now();
        auto made = zarvo::testing::build_large_release(folder, 1'000'000, 10, 1000, 64'000'000);
        auto const seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Goes to stderr because the benchmark results are printed to stdout.
        std::fprintf(stderr,
                     "content builder: 1,000,000 entries, 10 shards, 1000 packs, 64 MB in %.2f s\n",
                     seconds);
        return made;
    }();
    return built;
}

void BM_ParseShards(benchmark::State& state) {
    auto const& shards = release().shards;
    std::size_t entries = 0;
    for (auto _ : state) {
        // One iteration reads all 10 shards, so the time reported is that of the whole release.
        for (auto const& shard : shards) {
            auto result = zopack::parse_shard(
                shard.id,
                {reinterpret_cast<std::uint8_t const*>(shard.gzip.data()), shard.gzip.size()});
            entries += result->size();
            benchmark::DoNotOptimize(result);
        }
    }
    // The count runs over all iterations and kIsRate divides it by the elapsed time: 3 iterations
    // in 1.5 s are 3,000,000 entries, or 2,000,000 per second.
    state.counters["entries_per_second"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}

// Starts from text that is already inflated, so the gap to BM_ParseShards is roughly the cost of
// inflating and checking the digest.
void BM_ReadFileEntries(benchmark::State& state) {
    auto const& shards = release().shards;
    std::size_t entries = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (auto const& shard : shards) {
            auto result = zopack::read_file_entries(shard.text);
            entries += result->size();
            bytes += static_cast<std::int64_t>(shard.text.size());
            benchmark::DoNotOptimize(result);
        }
    }
    // bytes is already the sum over all iterations, so it is not multiplied by their number; it
    // counts JSON text, not compressed bytes.
    state.SetBytesProcessed(bytes);
    state.counters["entries_per_second"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ParseShards)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileEntries)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
