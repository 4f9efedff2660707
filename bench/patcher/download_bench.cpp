// A first install's download (download_packs) of a release of 1.1 GB in 16 packs from nginx on
// loopback, beside `curl -o` of the same files over one connection and `curl -o` followed by
// `sync` (the floor for a download that is on the disk when it ends), median of interleaved
// rounds, on two hosts:
//   - network-bound: nginx with limit_rate at 100 MB/s; goal within 1.05x of `curl -o`;
//   - disk-bound: no limit; goal never slower than `curl -o && sync`.
// download_packs flushes every pack before it counts it; the flush of one pack runs behind the
// transfer of the next.
//
// Usage: bench_patcher_download [rounds]   (default 3; needs nginx, see scripts/deps.sh)

#include "bench_support.hpp"

#include "patcher/pack_download.hpp"
#include "support/nginx_host.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string text;
    std::getline(file, text);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    zarvo::testing::TempFolder scratch;
    std::cout << "building a release of 16 packs, 1.1 GB...\n" << std::flush;
    auto release =
        zarvo::testing::build_large_release(scratch.path() / "release", 32, 1, 16, 1'100'000'000);
    auto manifest = zarvo::parse_top(release.manifest_bytes).value();
    std::vector<std::string> names;
    std::uint64_t bytes = 0;
    for (auto const& pack : release.packs) {
        names.push_back(pack.name);
        bytes += pack.size;
    }
    // Warm the host's page cache.
    zarvo::bench::run_command("cat " + (scratch.path() / "release" / "packs").string() +
                              "/* > /dev/null");
    auto const target = scratch.path() / "install";
    auto client = zarvo::net::HttpClient::create().value();
    zarvo::testing::RecordingApp app;
    double const megabytes = static_cast<double>(bytes) / 1e6;
    std::printf("%zu packs, %.0f MB, median of %d interleaved rounds; load average %s\n",
                names.size(), megabytes, rounds, load_average().c_str());

    struct Case {
        char const* name;
        std::uint64_t limit_rate;
    };
    for (Case const host_case : {Case{"network-bound (limit_rate 100 MB/s)", 100'000'000},
                                 Case{"disk-bound (no limit)", 0}}) {
        zarvo::testing::NginxHost host(scratch.path() / "release",
                                       scratch.path() /
                                           ("nginx-" + std::to_string(host_case.limit_rate)),
                                       host_case.limit_rate);
        std::string curl = "curl -s --fail";
        std::string flush = "sync";
        for (auto const& name : names) {
            auto const file = (target / "curl" / (name + ".zop")).string();
            curl += " -o " + file + " " + host.url_of("packs/" + name + ".zop");
        }
        zarvo::PatchContext context{app, target, host.base_url(), client};
        auto fresh = [&] {
            std::filesystem::remove_all(target);
            std::filesystem::create_directories(target / "packs");
            std::filesystem::create_directories(target / "curl");
            zarvo::bench::run_command("sync");
        };
        std::vector<double> ours, plain, durable;
        for (int round = 0; round < rounds; ++round) {
            fresh();
            ours.push_back(zarvo::bench::seconds_of([&] {
                if (auto done = zarvo::download_packs(context, manifest, names); !done) {
                    throw std::runtime_error(done.error().text());
                }
            }));
            fresh();
            plain.push_back(zarvo::bench::seconds_of([&] { zarvo::bench::run_command(curl); }));
            fresh();
            durable.push_back(zarvo::bench::seconds_of(
                [&] { zarvo::bench::run_command(curl + " && " + flush); }));
        }
        std::filesystem::remove_all(target);
        double const ours_s = zarvo::bench::median(ours);
        double const plain_s = zarvo::bench::median(plain);
        double const durable_s = zarvo::bench::median(durable);
        std::printf("%s:\n", host_case.name);
        std::printf("  download_packs      %6.2f s  %7.1f MB/s\n", ours_s, megabytes / ours_s);
        std::printf("  curl -o             %6.2f s  %7.1f MB/s   ours/curl       %5.3fx%s\n",
                    plain_s, megabytes / plain_s, ours_s / plain_s,
                    host_case.limit_rate > 0 ? " (goal <= 1.05x)" : "");
        std::printf("  curl -o && sync     %6.2f s  %7.1f MB/s   ours/curl+sync  %5.3fx%s\n",
                    durable_s, megabytes / durable_s, ours_s / durable_s,
                    host_case.limit_rate > 0 ? "" : " (goal <= 1.00x)");
        std::fflush(stdout);
    }
    return 0;
}
