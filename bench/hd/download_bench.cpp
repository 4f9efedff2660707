// Throughput of the background download at rate 0 (no limit) from the loopback host, beside
// `curl -o` of the same packs over one connection.

#include "hd_bench_support.hpp"

#include "store/records.hpp"
#include "support/content_builder.hpp"
#include "support/test_host.hpp"

#include <iostream>

int main() {
    zarvo::testing::TempFolder scratch;
    std::cout << "building a release of 16 packs, 1.0 GB...\n" << std::flush;
    auto release =
        zarvo::testing::build_large_release(scratch.path() / "release", 32, 1, 16, 1'000'000'000);
    zarvo::testing::TestHost host(scratch.path() / "release", "/desktop");
    host.start();

    // The same packs as one high-detail group.
    zarvo::Top manifest = zarvo::parse_top(release.manifest_bytes).value();
    manifest.groups = {"hd"};
    std::uint64_t bytes = 0;
    auto const target = scratch.path() / "install";
    std::string curl = "curl -s --fail";
    for (auto& [name, info] : manifest.packs) {
        info.group = "hd";
        bytes += info.size;
        curl += " -o " + (target / "curl" / (name + ".zop")).string() + " " +
                host.url_of("packs/" + name + ".zop");
    }
    zarvo::bench::run_command("cat " + (scratch.path() / "release" / "packs").string() +
                              "/* > /dev/null");

    zarvo::bench::EventLog log;
    auto const client = zarvo::net::HttpClient::create().value();
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target / "curl");
        log.clear();
        ours.push_back(zarvo::bench::seconds_of([&] {
            zarvo::bench::run_background_download(log, client, manifest, target / "game",
                                                  host.base_url(), 0);
        }));
        theirs.push_back(zarvo::bench::seconds_of([&] { zarvo::bench::run_command(curl); }));
    }
    std::filesystem::remove_all(target);
    double const megabytes = static_cast<double>(bytes) / 1e6;
    double const ours_rate = megabytes / zarvo::bench::median(ours);
    double const curl_rate = megabytes / zarvo::bench::median(theirs);
    std::cout << "packs: " << manifest.packs.size() << ", " << megabytes << " MB, median of 3\n";
    std::cout << "background download: " << ours_rate
              << " MB/s (writes, flushes, digests and records each pack)\n";
    std::cout << "curl -o:             " << curl_rate << " MB/s\n";
    std::cout << "ratio:               " << ours_rate / curl_rate << " (goal >= 0.9)\n";
    return 0;
}
