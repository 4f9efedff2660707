// The verify pass of a repair over a ~2 GB install with nothing damaged, beside
// `openssl dgst -sha256` of the same pack files on every core at once (which only digests, where
// the verify pass also deciphers), and `sha256sum` for the record.

#include "bench_support.hpp"

#include "patcher/verify_repair.hpp"

#include <iostream>

// Builds an install with hard links to a generated release, then times three ways of reading its
// packs and prints each median with its throughput. One command prefix, built once, feeds the
// cache warm-up and both command-line tools, so they cover the same packs with the same
// parallelism. The verify pass must report zero repairs in each round, or the run ends with an
// exception instead of figures. The goal is only printed; a missed ratio does not change the exit
// code.
int main() {
    using namespace std::chrono_literals;
    zarvo::testing::TempFolder scratch;
    auto const total_bytes = std::uint64_t{2'000'000'000};
    std::cout << "building a release of 20000 files, 200 packs, 2.0 GB...\n" << std::flush;
    auto release = zarvo::testing::build_large_release(scratch.path() / "release", 20'000, 10, 200,
                                                       total_bytes);
    auto install = scratch.path() / "install";
    zarvo::bench::link_install(release, install);
    auto manifest = zarvo::parse_top(release.manifest_bytes).value();
    zarvo::NameSet packs;
    std::uint64_t pack_bytes = 0;
    for (auto const& pack : release.packs) {
        packs.insert(pack.name);
        // Throughput is worked out from the summed pack sizes, not from the requested total_bytes.
        pack_bytes += pack.size;
    }

    zarvo::testing::RecordingApp app;
    auto client = zarvo::net::HttpClient::create().value();
    zarvo::PatchContext context{app, install, "http://127.0.0.1:9", client};
    auto cores = std::to_string(zarvo::bench::core_count());
    // Each process gets at most 4 packs, so 200 packs make 50 processes, with as many at a time as
    // there are cores. The trailing space lets a tool's name be appended directly.
    auto files = "find " + (install / "packs").string() + " -name '*.zop' -print0 | xargs -0 -P " +
                 cores + " -n 4 ";
    // Warm the page cache so every side reads from memory.
    zarvo::bench::run_command(files + "cat > /dev/null");

    std::vector<double> ours, openssl, sha256sum;
    // The three sides take turns within a round, so a slow spell of the machine does not fall on
    // one side alone.
    for (int round = 0; round < 3; ++round) {
        ours.push_back(zarvo::bench::seconds_of([&] {
            auto repaired = zarvo::verify_and_repair(context, manifest, packs);
            if (!repaired || *repaired != 0) {
                throw std::runtime_error("verify failed");
            }
        }));
        openssl.push_back(zarvo::bench::seconds_of(
            [&] { zarvo::bench::run_command(files + "openssl dgst -sha256 > /dev/null"); }));
        sha256sum.push_back(zarvo::bench::seconds_of(
            [&] { zarvo::bench::run_command(files + "sha256sum > /dev/null"); }));
    }
    auto gb = static_cast<double>(pack_bytes) / 1e9;
    auto ours_s = zarvo::bench::median(ours);
    auto openssl_s = zarvo::bench::median(openssl);
    auto sha_s = zarvo::bench::median(sha256sum);
    std::cout << "packs: " << release.packs.size() << ", " << gb << " GB, " << cores
              << " cores, median of 3\n";
    std::cout << "verify_and_repair:        " << ours_s << " s (" << gb / ours_s << " GB/s)\n";
    std::cout << "openssl dgst -sha256 (-P): " << openssl_s << " s (" << gb / openssl_s
              << " GB/s)\n";
    std::cout << "sha256sum (-P):            " << sha_s << " s (" << gb / sha_s << " GB/s)\n";
    // Below 1 means the verify pass was faster; 3 s against 2 s gives 1.5, just within the goal.
    std::cout << "ratio verify / openssl:    " << ours_s / openssl_s << " (goal <= 1.5)\n";
    return 0;
}
