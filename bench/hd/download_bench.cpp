// The background download at rate 0 (no limit) of 1.1 GB in 16 packs from nginx on loopback
// limited to 100 MB/s per connection (a network-bound host), beside `curl -o` of the same packs
// over one connection; median of interleaved rounds, goal within 1.05x. Then the same download
// at a rate limit of 50 MB/s, which it must not exceed. (bench_hd_rate measures the limiter's
// accuracy at lower rates.)
//
// Usage: bench_hd_download [rounds]   (default 3; needs nginx, see scripts/deps.sh)

#include "hd_bench_support.hpp"

#include "store/records.hpp"
#include "support/content_builder.hpp"
#include "support/nginx_host.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    zarvo::testing::TempFolder scratch;
    std::cout << "building a release of 16 packs, 1.1 GB...\n" << std::flush;
    auto release =
        zarvo::testing::build_large_release(scratch.path() / "release", 32, 1, 16, 1'100'000'000);
    zarvo::testing::NginxHost host(scratch.path() / "release", scratch.path() / "nginx",
                                   100'000'000);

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
    std::ifstream load("/proc/loadavg");
    std::string load_text;
    std::getline(load, load_text);
    double const megabytes = static_cast<double>(bytes) / 1e6;
    std::printf("%zu packs, %.0f MB from nginx at 100 MB/s, median of %d interleaved rounds; "
                "load average %s\n",
                manifest.packs.size(), megabytes, rounds, load_text.c_str());

    zarvo::bench::EventLog log;
    auto const client = zarvo::net::HttpClient::create().value();
    auto fresh = [&] {
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target / "curl");
        zarvo::bench::run_command("sync");
    };
    std::vector<double> ours, theirs, limited;
    constexpr std::uint64_t limit = 50'000'000;
    for (int round = 0; round < rounds; ++round) {
        fresh();
        log.clear();
        ours.push_back(zarvo::bench::seconds_of([&] {
            zarvo::bench::run_background_download(log, client, manifest, target / "game",
                                                  host.base_url(), 0);
        }));
        fresh();
        theirs.push_back(zarvo::bench::seconds_of([&] { zarvo::bench::run_command(curl); }));
    }
    fresh();
    log.clear();
    limited.push_back(zarvo::bench::seconds_of([&] {
        zarvo::bench::run_background_download(log, client, manifest, target / "game",
                                              host.base_url(), limit);
    }));
    std::filesystem::remove_all(target);
    double const ours_s = zarvo::bench::median(ours);
    double const curl_s = zarvo::bench::median(theirs);
    std::printf("background download, no limit  %6.2f s  %7.1f MB/s\n", ours_s, megabytes / ours_s);
    std::printf(
        "curl -o                        %6.2f s  %7.1f MB/s   ratio %5.3fx (goal <= 1.05x)\n",
        curl_s, megabytes / curl_s, ours_s / curl_s);
    std::printf("background download at 50 MB/s %6.2f s  %7.1f MB/s   (goal <= 50.0 MB/s)\n",
                limited[0], megabytes / limited[0]);
    return 0;
}
