// A routine start: run_patch over a complete install of 10,000 packs whose host answers the same
// seq, beside a `stat` of the same pack files plus one request of latest.json.

#include "bench_support.hpp"

#include "patcher/patch_run.hpp"
#include "store/state_files.hpp"
#include "support/test_host.hpp"

#include <sys/stat.h>

#include <iostream>

int main() {
    zarvo::testing::TempFolder scratch;
    std::cout << "building a release of 10000 packs...\n" << std::flush;
    auto release = zarvo::testing::build_large_release(scratch.path() / "release", 10'000, 10,
                                                       10'000, 40'000'000);
    zarvo::testing::TestHost host(scratch.path() / "release", "/desktop");
    host.start();
    auto install = scratch.path() / "install";
    zarvo::bench::link_install(release, install);

    zarvo::testing::RecordingApp app;
    auto client = zarvo::net::HttpClient::create().value();
    zarvo::PatchContext context{app, install, host.base_url(), client};
    // The first run digests every pack once and records it; later runs only compare records.
    if (auto first = zarvo::run_patch(context, zarvo::Repair::No); !first) {
        std::cerr << first.error().text() << "\n";
        return 1;
    }

    std::vector<double> ours, baseline;
    for (int round = 0; round < 15; ++round) {
        ours.push_back(zarvo::bench::seconds_of([&] {
            auto outcome = zarvo::run_patch(context, zarvo::Repair::No);
            if (!outcome || outcome->downloaded != 0 || outcome->repaired != 0) {
                throw std::runtime_error("routine start did work");
            }
        }));
        baseline.push_back(zarvo::bench::seconds_of([&] {
            for (auto const& pack : release.packs) {
                struct stat status {};
                ::stat(zarvo::pack_path(install, pack.name).c_str(), &status);
            }
            auto response =
                client.send(zarvo::net::HttpRequest::get(host.base_url() + "/latest.json"));
            if (!response || response->status != 200) {
                throw std::runtime_error("latest.json failed");
            }
        }));
    }
    auto ours_ms = zarvo::bench::median(ours) * 1000;
    auto base_ms = zarvo::bench::median(baseline) * 1000;
    std::cout << "packs: " << release.packs.size() << ", entries: " << release.entries.size()
              << ", median of 15\n";
    std::cout << "run_patch (routine):      " << ours_ms << " ms\n";
    std::cout << "stat of packs + request:  " << base_ms << " ms\n";
    std::cout << "ratio:                    " << ours_ms / base_ms << " (goal <= 3)\n";
    return 0;
}
