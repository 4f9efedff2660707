// Download throughput of download_packs from the loopback host beside `curl -o` of the same packs
// over one connection.

#include "bench_support.hpp"

#include "patcher/pack_download.hpp"
#include "support/test_host.hpp"

#include <iostream>

int main() {
    zarvo::testing::TempFolder scratch;
    std::cout << "building a release of 20 packs, 1.0 GB...\n" << std::flush;
    auto release =
        zarvo::testing::build_large_release(scratch.path() / "release", 40, 1, 20, 1'000'000'000);
    zarvo::testing::TestHost host(scratch.path() / "release", "/desktop");
    host.start();
    auto manifest = zarvo::parse_top(release.manifest_bytes).value();
    std::vector<std::string> names;
    std::uint64_t bytes = 0;
    std::string curl = "curl -s --fail";
    std::string flush = "sync";
    auto target = scratch.path() / "install";
    for (auto const& pack : release.packs) {
        names.push_back(pack.name);
        bytes += pack.size;
        auto file = (target / "curl" / (pack.name + ".zop")).string();
        curl += " -o " + file + " " + host.url_of("packs/" + pack.name + ".zop");
        flush += " " + file;
    }
    // Warm the host's page cache.
    zarvo::bench::run_command("cat " + (scratch.path() / "release" / "packs").string() +
                              "/* > /dev/null");

    zarvo::testing::RecordingApp app;
    auto client = zarvo::net::HttpClient::create().value();
    zarvo::PatchContext context{app, target, host.base_url(), client};
    std::vector<double> ours, theirs, durable;
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target / "packs");
        std::filesystem::create_directories(target / "curl");
        ours.push_back(zarvo::bench::seconds_of([&] {
            if (auto done = zarvo::download_packs(context, manifest, names); !done) {
                throw std::runtime_error(done.error().text());
            }
        }));
        theirs.push_back(zarvo::bench::seconds_of([&] { zarvo::bench::run_command(curl); }));
        std::filesystem::remove_all(target / "curl");
        std::filesystem::create_directories(target / "curl");
        // For the record: the same download made durable, as the patcher makes every pack.
        durable.push_back(
            zarvo::bench::seconds_of([&] { zarvo::bench::run_command(curl + " && " + flush); }));
    }
    std::filesystem::remove_all(target);
    auto mb = static_cast<double>(bytes) / 1e6;
    auto ours_rate = mb / zarvo::bench::median(ours);
    auto curl_rate = mb / zarvo::bench::median(theirs);
    std::cout << "packs: " << names.size() << ", " << mb << " MB, median of 3\n";
    std::cout << "download_packs: " << ours_rate
              << " MB/s (writes, flushes and digests each pack)\n";
    std::cout << "curl -o:        " << curl_rate << " MB/s\n";
    std::cout << "curl -o + sync: " << mb / zarvo::bench::median(durable)
              << " MB/s (for the record)\n";
    std::cout << "ratio:          " << ours_rate / curl_rate << " (goal >= 0.9)\n";
    return 0;
}
